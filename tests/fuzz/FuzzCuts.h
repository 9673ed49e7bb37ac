#pragma once

#include <QByteArrayView>
#include <QList>

#include <algorithm>
#include <cstddef>
#include <cstdint>

// A fuzzer's input read as bytes and the places to cut them: the first byte says how many of the
// next bytes are cut points (at most 15), the rest are the bytes. Cut points come out in order.
struct FuzzCuts
{
    QByteArrayView bytes;
    QList<qsizetype> cuts;

    FuzzCuts(const uint8_t *data, size_t size)
    {
        if (size == 0)
            return;
        const size_t count = std::min<size_t>(data[0] % 16, size - 1);
        bytes = QByteArrayView(reinterpret_cast<const char *>(data + 1 + count), qsizetype(size - 1 - count));
        for (size_t i = 0; i < count; ++i) {
            const qsizetype cut = bytes.isEmpty() ? 0 : data[1 + i] % (bytes.size() + 1);
            if (cuts.isEmpty() || cut >= cuts.last())
                cuts.append(cut);
        }
    }
};
