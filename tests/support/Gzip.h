#pragma once

#include <QByteArray>

// Bodies for replies sent with "Content-Encoding: gzip".

// `plain` in the gzip format (RFC 1952), made with Qt's own deflate.
QByteArray gzipped(const QByteArray &plain);

// A gzip header followed by bytes that are no deflate data.
QByteArray brokenGzip();
