// The selection-chat list read in one pass from its bytes against the whole-document reading:
// whenever the one-pass reader takes a body, the whole document must be a good list with the
// same ids, in the same order, and the same records as the app reads them.
#include "ReplyShapes.h"
#include "SelectionChatList.h"

#include <QJsonDocument>
#include <cstdint>
#include <cstdlib>

namespace {

void check(bool condition)
{
    if (!condition)
        std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QByteArray bytes(reinterpret_cast<const char *>(data), qsizetype(size));
    const std::optional<SelectionChatList> fast = readSelectionChatList(bytes);
    if (!fast)
        return 0;
    const QJsonDocument document = QJsonDocument::fromJson(bytes);
    std::optional<QJsonObject> body;
    if (document.isObject())
        body = document.object();
    const std::optional<QJsonObject> records = parseSelectionChats(200, body);
    check(records.has_value());
    const SelectionChatList whole = SelectionChatList::fromObject(*records);
    check(whole.size() == fast->size());
    for (qsizetype i = 0; i < whole.size(); ++i) {
        check(whole.idAt(i) == fast->idAt(i));
        check(whole.recordAt(i) == fast->recordAt(i));
    }
    return 0;
}
