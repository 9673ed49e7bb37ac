// The reply shapes: any body the backend sends is either read into its typed value or refused,
// never a crash. The first two bytes are the status, the rest the JSON body.
#include "ReplyShapes.h"

#include <QJsonDocument>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 2)
        return 0;
    const int status = (data[0] & 1) ? 200 : (data[0] << 8 | data[1]) % 600;
    const QJsonDocument document = QJsonDocument::fromJson(
        QByteArray::fromRawData(reinterpret_cast<const char *>(data + 2), qsizetype(size - 2)));
    std::optional<QJsonObject> body;
    if (document.isObject())
        body = document.object();
    (void)parseChatList(status, body);
    (void)parseSelectionChats(status, body);
    (void)parseAccountLookup(status, body);
    (void)parseCreatedSelectionChatID(status, body);
    (void)parseImageAnalysis(status, body);
    (void)parseFollowUpResponse(status, body);
    if (body)
        (void)describeJson(*body);
    return 0;
}
