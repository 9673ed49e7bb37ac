#include "Gzip.h"

namespace {

quint32 crc32(const QByteArray &data)
{
    quint32 crc = 0xFFFFFFFFu;
    for (const char byte : data) {
        crc ^= uchar(byte);
        for (int bit = 0; bit < 8; ++bit)
            crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
    }
    return ~crc;
}

void appendLittleEndian(QByteArray &out, quint32 value)
{
    for (int i = 0; i < 4; ++i)
        out.append(char((value >> (8 * i)) & 0xFF));
}

} // namespace

QByteArray gzipped(const QByteArray &plain)
{
    // qCompress: 4 bytes of length, then a zlib stream (2-byte header, raw deflate, 4-byte
    // Adler-32). gzip wants the raw deflate between its own header and trailer.
    const QByteArray zlib = qCompress(plain, 9).mid(4);
    QByteArray out("\x1F\x8B\x08\x00\x00\x00\x00\x00\x00\x03", 10);
    out += zlib.mid(2, zlib.size() - 6);
    appendLittleEndian(out, crc32(plain));
    appendLittleEndian(out, quint32(plain.size()));
    return out;
}

QByteArray brokenGzip()
{
    return QByteArray("\x1F\x8B\x08\x00\x00\x00\x00\x00\x00\x03", 10) + QByteArray("\xFF\xFEnot deflate at all\x01\x02");
}
