// Which settings values are addresses, and the URL each endpoint path forms with them.
#include "AppSettings.h"

#include <QtTest>

class TestAppSettings : public QObject
{
    Q_OBJECT

private slots:
    // A base is an address only if it is an absolute http or https URL with a host and with no
    // query or fragment, even an empty one. The path is appended after the base's own path, so
    // /base plus /api/pelmor/ai_chat gives /base/api/pelmor/ai_chat.
    void formUrl_data()
    {
        QTest::addColumn<QString>("base");
        QTest::addColumn<QString>("url"); // empty: no address

        QTest::newRow("https host") << "https://api.example" << "https://api.example/api/pelmor/ai_chat";
        QTest::newRow("with a port and a path") << "http://127.0.0.1:8080/base"
                                                << "http://127.0.0.1:8080/base/api/pelmor/ai_chat";
        QTest::newRow("empty") << "" << "";
        QTest::newRow("relative") << "/backend" << "";
        QTest::newRow("other scheme") << "ftp://127.0.0.1" << "";
        QTest::newRow("no host") << "http://" << "";
        QTest::newRow("query") << "http://host/base?q=1" << "";
        QTest::newRow("fragment") << "http://host/base#f" << "";
        QTest::newRow("query and fragment") << "http://host/base?q=1#f" << "";
        QTest::newRow("empty query") << "http://host/base?" << "";
        QTest::newRow("empty fragment") << "http://host/#" << "";
        QTest::newRow("query after the host") << "https://host?x" << "";
    }

    void formUrl()
    {
        QFETCH(QString, base);
        QFETCH(QString, url);
        const std::optional<QUrl> formed = AppSettings::formUrl(base, QStringLiteral("/api/pelmor/ai_chat"));
        // When formUrl gives no value, it is compared as an empty string, which is what the data's
        // empty column stands for.
        QCOMPARE(formed ? formed->toString() : QString(), url);
    }
};

QTEST_MAIN(TestAppSettings)
#include "tst_appsettings.moc"
