#pragma once

class QNetworkAccessManager;

namespace Network {
// The app's one shared network access manager, created on first use on the main thread.
QNetworkAccessManager *shared();
} // namespace Network
