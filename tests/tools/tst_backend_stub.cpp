#include "backend_stub.h"
#include "modules/core/http_transport.h"

#include <QtTest>

#include <stdexcept>

using vy::stub::BackendStub;
using vy::stub::StubOptions;

namespace {

StubOptions on_port(int port)
{
    StubOptions options;
    options.port = port;
    return options;
}

} // namespace

class TstBackendStub : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // Two stand-ins on one port would split the requests between them, and a
    // test would see the other one's tokens; the second must refuse to start.
    void busy_port_is_refused()
    {
        BackendStub first;
        const int port = first.start();
        QVERIFY(port > 0);

        BackendStub second(on_port(port));
        QVERIFY_THROWS_EXCEPTION(std::runtime_error, second.start());
        first.stop();
    }

    // A stand-in started again on the port of one that served a request and
    // stopped takes the port over, although the old connection still lingers.
    void stopped_stand_ins_port_can_be_taken_again()
    {
        int port = 0;
        {
            BackendStub first;
            port = first.start();
            vy::http::HttpClient client(QString::fromStdString(first.base_url()),
                vy::http::ClientOptions { vy::http::TimeoutSet { 5, 5, 5, 5 }, vy::http::Protocols::HttpAndHttps, 1, {} });
            QVERIFY(client.send("GET", QStringLiteral("/api/v1/health")).status > 0);
            first.stop();
        }
        BackendStub again(on_port(port));
        QCOMPARE(again.start(), port);
        again.stop();
    }
};

QTEST_GUILESS_MAIN(TstBackendStub)
#include "tst_backend_stub.moc"
