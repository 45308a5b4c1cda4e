// TLS to the upstream server through the window's relay: which certificates
// are accepted, what the person sees when one is refused, and that the byte
// stream and both of its ends survive TLS unchanged.

#include "commandline.h"
#include "formsupport.h"
#include "testsupport.h"
#include "testtls.h"
#include "tlsserver.h"
#include "fingerprint.h"
#include "tlscontext.h"

#include <QFile>
#include <QSslConfiguration>
#include <QSslKey>
#include <QSslSocket>
#include <QTemporaryDir>
#include <QTest>

#include <memory>
#include <sys/stat.h>

using namespace pelk;
using pelktest::Connection;
using pelktest::plainToolTip;
using pelktest::startForm;
using pelktest::TestCertificates;
using pelktest::TlsServer;

namespace {

constexpr int WaitMs = 20 * 1000;
constexpr int PlaintextServer = -1;

const QHostAddress Loopback(QHostAddress::LocalHost);

// Whether a socket of this machine is in SYN-SENT towards 127.0.0.1:port,
// as /proc/net/tcp lists it ("0100007F:PORT" and state 02).
bool synSentTo(quint16 port)
{
    QFile table(QStringLiteral("/proc/net/tcp"));
    if (!table.open(QIODevice::ReadOnly))
        return false;
    const QByteArray remote = "0100007F:" + QByteArray::number(port, 16).toUpper().rightJustified(4, '0');
    for (const QByteArray &line : table.readAll().split('\n')) {
        const QList<QByteArray> fields = line.simplified().split(' ');
        if (fields.size() > 3 && fields[2] == remote && fields[3] == "02")
            return true;
    }
    return false;
}

} // namespace

class tst_Tls : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase()
    {
        QString error;
        QVERIFY2(m_certs.create(&error), qPrintable(error));
        m_certs.trustTestCa();
    }

    void fingerprints_data()
    {
        const QString hex = QStringLiteral("00112233445566778899aabbccddeeff0123456789abcdefABCDEF0123456789");
        QTest::addColumn<QString>("typed");
        QTest::addColumn<bool>("valid");
        QTest::newRow("mixed case, blanks around") << " " + hex + "\n" << true;
        QTest::newRow("colons") << fingerprintText(QByteArray::fromHex(hex.toLatin1())) << true;
        QTest::newRow("63 digits") << hex.left(63) << false;
        QTest::newRow("not hex") << "g" + hex.mid(1) << false;
        QTest::newRow("blank inside") << hex.left(32) + " " + hex.mid(32) << false;
    }
    void fingerprints()
    {
        QFETCH(QString, typed);
        QFETCH(bool, valid);
        pelk::CommandLine commandLine;
        QCOMPARE(commandLine.parse({QStringLiteral("pelk-bouncer"), QStringLiteral("--trust-certificate"), typed}),
                 valid);
        QCOMPARE(commandLine.errorText().contains(QLatin1String("fingerprint")), !valid);
        const std::optional<QByteArray> parsed = parseFingerprint(typed);
        QCOMPARE(parsed.has_value(), valid);
        if (valid)
            QCOMPARE(fingerprintText(*parsed).remove(u':'), QString(typed).remove(u':').trimmed().toUpper());
    }

    // Which servers a "+N" client reaches. A refused one: the client is
    // closed, nothing passes either way, the window names the refusal and its
    // tooltip gives what a person needs to judge and pin the certificate.
    void certificateVerdicts_data()
    {
        QTest::addColumn<int>("serverCert"); // a TestCertificates::Kind, or PlaintextServer
        QTest::addColumn<QString>("host");
        QTest::addColumn<QString>("pin");     // "cert:" or "key:" and a kind number, or ""
        QTest::addColumn<QString>("outcome"); // "relayed" or the status phrase
        QTest::addColumn<QString>("reason");  // part of the tooltip

        const QString relayed = QStringLiteral("relayed");
        const QString notTrusted = QStringLiteral("Certificate not trusted");
        const QString localhost = QStringLiteral("localhost");
        const QString v4 = QStringLiteral("127.0.0.1");
        const int trusted = TestCertificates::Trusted, other = TestCertificates::OtherHost,
                  self = TestCertificates::SelfSigned, cnOnly = TestCertificates::CnOnly;
        QTest::newRow("trusted, address") << trusted << v4 << "" << relayed << "";
        QTest::newRow("trusted, name") << trusted << localhost << "" << relayed << "";
        QTest::newRow("name mismatch") << other << localhost << "" << notTrusted << "hostname mismatch";
        QTest::newRow("address mismatch") << other << v4 << "" << notTrusted << "IP address mismatch";
        QTest::newRow("host only in the subject's CN") << cnOnly << localhost << "" << notTrusted
                                                       << "hostname mismatch";
        QTest::newRow("untrusted") << self << v4 << "" << notTrusted << "self-signed certificate";
        QTest::newRow("plaintext server") << PlaintextServer << v4 << "" << "TLS handshake failed"
                                          << "TLS handshake with \"127.0.0.1\" port";
        QTest::newRow("pin of another certificate") << self << v4 << "cert:0" << notTrusted << "self-signed";
        QTest::newRow("pinned certificate") << self << v4 << "cert:2" << relayed << "";
        QTest::newRow("pinned key") << self << v4 << "key:2" << relayed << "";
        QTest::newRow("pinned, other host") << other << localhost << "cert:1" << relayed << "";
    }
    void certificateVerdicts()
    {
        QFETCH(int, serverCert);
        QFETCH(QString, host);
        QFETCH(QString, pin);
        QFETCH(QString, outcome);
        QFETCH(QString, reason);

        // A plaintext echo server sends the ClientHello back.
        const bool plaintext = serverCert == PlaintextServer;
        const auto kind = TestCertificates::Kind(plaintext ? 0 : serverCert);
        pelktest::Server plainServer;
        TlsServer::Script script;
        script.certFile = m_certs.certFile(kind);
        script.keyFile = m_certs.keyFile(kind);
        script.echo = true;
        TlsServer server(script);
        QVERIFY(server.port() != 0 && plainServer.isListening());

        Form1 form;
        pelk::CommandLine commandLine;
        QStringList arguments{QStringLiteral("pelk-bouncer")};
        if (!pin.isEmpty()) {
            // Typed in the two forms a person would copy.
            const auto pinned = TestCertificates::Kind(pin.section(u':', 1).toInt());
            arguments << QStringLiteral("--trust-certificate")
                      << (pin.startsWith(QLatin1String("key"))
                              ? QString::fromLatin1(m_certs.sha256Of(pinned, true).toHex())
                              : fingerprintText(m_certs.sha256Of(pinned, false)).toLower());
        }
        QVERIFY2(commandLine.parse(arguments), qPrintable(commandLine.errorText()));
        commandLine.applyTo(form);
        const quint16 port = startForm(form, host, QStringLiteral("+%1").arg(plaintext ? plainServer.port() : server.port()));
        QVERIFY(port != 0);

        const auto client = Connection::connectTo(Loopback, port);
        const QByteArray line("NICK verdict\r\n");
        client->send(line);
        if (outcome == QLatin1String("relayed")) {
            QVERIFY2(pelktest::runUntil([&] { return client->received().size() >= line.size(); }, WaitMs),
                     qPrintable(server.problem()));
            QCOMPARE(client->received(), line);
            QCOMPARE(form.lbl_status->text(), QStringLiteral("Status: Accepting Connections"));
            return;
        }
        QVERIFY(pelktest::runUntil([&] { return client->ended(); }, WaitMs));
        QCOMPARE(client->error(), 0);
        QCOMPARE(client->received(), QByteArray());
        QVERIFY(!server.handshakeDone());
        QVERIFY(!server.received().contains("NICK"));
        for (const auto &upstream : plainServer.connections)
            QVERIFY(!upstream->received().contains("NICK"));
        QCOMPARE(form.lbl_status->text(), QStringLiteral("Status: ") + outcome);
        const QString tip = plainToolTip(form.lbl_status);
        QVERIFY2(tip.contains(reason), qPrintable(tip));
        if (!plaintext) {
            for (const QString &part : {QStringLiteral("Host checked: \"%1\"").arg(host),
                                        QStringLiteral("Subject: CN="),
                                        fingerprintText(m_certs.sha256Of(kind, false)),
                                        fingerprintText(m_certs.sha256Of(kind, true))}) {
                QVERIFY2(tip.contains(part), qPrintable(part + u'\n' + tip));
            }
        }
        QTRY_COMPARE_WITH_TIMEOUT(form.relay.connectedClients(), 0, WaitMs);
    }

    // 8 MiB each way, the client's first bytes (sent while the handshake
    // runs) exactly once, and every way a direction can end: the client's
    // FIN (close_notify upstream; the server still answers), the server's
    // close_notify (a FIN to the client, whose bytes still go up), and the
    // server's FIN without close_notify after a whole record (an ordinary
    // end). A FIN inside a record cuts the stream: the client is reset, so
    // that it cannot take the part for the whole.
    void dataPath_data()
    {
        QTest::addColumn<int>("endFirst");
        QTest::newRow("client ends, echoed") << int(TlsServer::EndFirst::No);
        QTest::newRow("server close_notify first") << int(TlsServer::EndFirst::CloseNotify);
        QTest::newRow("server FIN without close_notify") << int(TlsServer::EndFirst::FinOnly);
        QTest::newRow("server FIN inside a record") << int(TlsServer::EndFirst::CutRecord);
    }
    void dataPath()
    {
        QFETCH(int, endFirst);
        const bool cut = endFirst == int(TlsServer::EndFirst::CutRecord);
        constexpr int PayloadBytes = 8 * 1024 * 1024;
        const bool clientEnds = endFirst == int(TlsServer::EndFirst::No);
        const QByteArray early("NICK early\r\n");
        const QByteArray up = pelktest::randomPayload(PayloadBytes, 21);
        TlsServer::Script script = trustedScript();
        script.endFirst = TlsServer::EndFirst(endFirst);
        script.echo = clientEnds;
        script.greeting = clientEnds ? QByteArray() : pelktest::randomPayload(PayloadBytes, 22);
        script.farewell = "ERROR :Closing link\r\n";
        TlsServer server(script);
        Form1 form;
        const quint16 port = startForm(form, QStringLiteral("localhost"), QStringLiteral("+%1").arg(server.port()));
        QVERIFY(port != 0);

        const auto client = Connection::connectTo(Loopback, port);
        client->send(early);
        QByteArray expectedDown = script.greeting;
        if (clientEnds) {
            client->send(up);
            client->shutdownSend(); // once all is out: the server's farewell still comes
            expectedDown = early + up + script.farewell;
        }
        QVERIFY2(pelktest::runUntil([&] { return client->ended(); }, WaitMs),
                 qPrintable(QStringLiteral("%1 of %2 bytes; %3")
                                .arg(client->received().size())
                                .arg(expectedDown.size())
                                .arg(server.problem())));
        if (cut) {
            QCOMPARE(client->error(), ECONNRESET);
            QVERIFY(expectedDown.startsWith(client->received()));
            QTRY_COMPARE_WITH_TIMEOUT(form.relay.connectedClients(), 0, WaitMs);
            return;
        }
        QCOMPARE(client->error(), 0);
        QCOMPARE(client->received().size(), expectedDown.size());
        QVERIFY(client->receivedHash() == pelktest::sha256(expectedDown));

        if (!clientEnds) {
            // The server has ended its direction; the client's still flows.
            client->send(up);
            client->shutdownSend();
        }
        QVERIFY2(pelktest::runUntil([&] { return server.finished(); }, WaitMs), qPrintable(server.problem()));
        QVERIFY2(server.clientEnded(), qPrintable(server.problem()));
        const QByteArray received = server.received();
        QCOMPARE(received.size(), early.size() + up.size());
        QVERIFY(pelktest::sha256(received) == pelktest::sha256(early + up));
        QTRY_COMPARE_WITH_TIMEOUT(form.relay.connectedClients(), 0, WaitMs);
    }

    // A server that says its last line and closes its socket: the client's
    // next byte meets a reset, and its FIN then asks for close_notify on
    // that connection. Writing there is that client's error; the process
    // (whose SIGPIPE is left as it comes) and the other client's session go on.
    void serverGoneWhileWriting()
    {
        TlsServer::Script script = trustedScript();
        script.echo = true;
        TlsServer staying(script);
        script.endFirst = TlsServer::EndFirst::Drop;
        script.greeting = "ERROR :Closing Link\r\n";
        TlsServer leaving(script);
        Form1 form;
        const quint16 port = startForm(form, QStringLiteral("localhost"), QStringLiteral("+%1").arg(staying.port()));
        QVERIFY(port != 0);
        const auto other = Connection::connectTo(Loopback, port);
        QTRY_VERIFY_WITH_TIMEOUT(staying.handshakeDone(), WaitMs);

        form.bounce_port->setText(QStringLiteral("+%1").arg(leaving.port()));
        const auto closed = Connection::connectTo(Loopback, port);
        QVERIFY(pelktest::runUntil([&] { return closed->ended(); }, WaitMs));
        QCOMPARE(closed->received(), script.greeting);
        QTRY_VERIFY_WITH_TIMEOUT(leaving.finished(), WaitMs);
        closed->send(QByteArray("x"));
        closed->shutdownSend();
        QTRY_COMPARE_WITH_TIMEOUT(form.relay.connectedClients(), 1, WaitMs);

        const QByteArray line("PRIVMSG #pelk :still here\r\n");
        other->send(line);
        QVERIFY2(pelktest::runUntil([&] { return other->received().size() >= line.size(); }, WaitMs),
                 qPrintable(staying.problem()));
        QCOMPARE(other->received(), line);
    }

    // The certificate options, checked at start: each file that cannot be
    // used is named with what is wrong with it.
    void certificateFiles_data()
    {
        QTest::addColumn<QStringList>("arguments"); // {cert} {key} {other key} {encrypted} {missing}
        QTest::addColumn<QString>("error");         // part of errorText(), or "" when accepted
        const QString cert = QStringLiteral("--client-certificate");
        const QString key = QStringLiteral("--client-key");
        QTest::newRow("certificate and key") << QStringList{cert, "{cert}", key, "{key}"} << "";
        QTest::newRow("both in one file") << QStringList{cert, "{both}"} << "";
        QTest::newRow("listen side") << QStringList{"--listen-certificate", "{cert}", "--listen-key", "{key}"} << "";
        QTest::newRow("unreadable") << QStringList{cert, "{missing}"} << "cannot read";
        QTest::newRow("no certificate") << QStringList{cert, "{key}"} << "holds no PEM certificate";
        QTest::newRow("no key") << QStringList{cert, "{cert}"} << "holds no PEM private key; name the key's file with --client-key";
        QTest::newRow("encrypted key") << QStringList{cert, "{cert}", key, "{encrypted}"}
                                       << "--client-key: the private key in \"{encrypted}\" is encrypted";
        QTest::newRow("key of another certificate") << QStringList{cert, "{cert}", key, "{other key}"}
                                                    << "--client-key: the private key in \"{other key}\" does not match";
        QTest::newRow("key alone") << QStringList{key, "{key}"} << "--client-key needs --client-certificate";
        QTest::newRow("FIFO") << QStringList{"--listen-certificate", "{fifo}"} << "fifo\" is not a regular file";
        QTest::newRow("key file a FIFO") << QStringList{cert, "{cert}", key, "{fifo}"}
                                         << "--client-key: \"{fifo}\" is not a regular file";
        QTest::newRow("listen key file without a key") << QStringList{"--listen-certificate", "{cert}", "--listen-key", "{cert}"}
                                                        << "--listen-key: \"{cert}\" holds no PEM private key";
        // Refused before it is opened: opening this one makes a pseudo-terminal.
        QTest::newRow("device") << QStringList{cert, "/dev/ptmx"} << "--client-certificate: \"/dev/ptmx\" is not a regular file";
        QTest::newRow("directory") << QStringList{cert, "{cert}", key, "{dir}"} << "--client-key: \"{dir}\" is not a regular file";
        QTest::newRow("over 1 MiB") << QStringList{cert, "{large}"} << "large.pem\" is larger than 1 MiB";
    }
    void certificateFiles()
    {
        QFETCH(QStringList, arguments);
        QFETCH(QString, error);
        QTemporaryDir dir;
        const QString both = dir.filePath(QStringLiteral("both.pem"));
        QFile combined(both);
        QVERIFY(combined.open(QIODevice::WriteOnly));
        for (const QString &part : {m_certs.certFile(TestCertificates::Trusted), m_certs.keyFile(TestCertificates::Trusted)}) {
            QFile file(part);
            QVERIFY(file.open(QIODevice::ReadOnly));
            combined.write(file.readAll());
        }
        combined.close();
        const QString fifo = dir.filePath(QStringLiteral("fifo")), large = dir.filePath(QStringLiteral("large.pem"));
        QCOMPARE(::mkfifo(QFile::encodeName(fifo).constData(), 0600), 0);
        QFile largeFile(large);
        QVERIFY(largeFile.open(QIODevice::WriteOnly) && largeFile.resize(1024 * 1024 + 1));
        const auto fill = [&](QString &text) {
            text.replace(QLatin1String("{cert}"), m_certs.certFile(TestCertificates::Trusted))
                .replace(QLatin1String("{key}"), m_certs.keyFile(TestCertificates::Trusted))
                .replace(QLatin1String("{other key}"), m_certs.keyFile(TestCertificates::OtherHost))
                .replace(QLatin1String("{encrypted}"), m_certs.encryptedKeyFile())
                .replace(QLatin1String("{both}"), both)
                .replace(QLatin1String("{fifo}"), fifo)
                .replace(QLatin1String("{large}"), large)
                .replace(QLatin1String("{dir}"), dir.path())
                .replace(QLatin1String("{missing}"), dir.filePath(QStringLiteral("missing.pem")));
        };
        for (QString &argument : arguments)
            fill(argument);
        fill(error);
        pelk::CommandLine commandLine;
        QCOMPARE(commandLine.parse(QStringList{QStringLiteral("pelk-bouncer")} + arguments), error.isEmpty());
        QVERIFY2(commandLine.errorText().contains(error), qPrintable(commandLine.errorText()));
        if (!error.isEmpty())
            return;
        // Once started, the status tooltip gives the client certificate's SHA-256, as services take it.
        Form1 form;
        commandLine.applyTo(form);
        QVERIFY(startForm(form, QStringLiteral("localhost"), QStringLiteral("6667")) != 0);
        const QString fingerprint = QString::fromLatin1(m_certs.sha256Of(TestCertificates::Trusted, false).toHex());
        QCOMPARE(plainToolTip(form.lbl_status).contains(fingerprint), arguments.contains(QStringLiteral("--client-certificate")));
    }

    // Who may be let in, decided at Start: a listen port beyond this computer
    // never lends the user's login (client certificate, proxy login) unless
    // --allow or --allow-client says who may use it; pins need a TLS listen
    // port; a range or count that is none is refused with the option named.
    void accessAtStart_data()
    {
        QTest::addColumn<QStringList>("arguments"); // {pin}: a client pin
        QTest::addColumn<QString>("listen");
        QTest::addColumn<QString>("outcome"); // "started", a status phrase, or "option: " and the error
        const QStringList identity{"--client-certificate", "{cert}", "--client-key", "{key}"};
        const QStringList proxyLogin{"--proxy", "socks5://me:secret@127.0.0.1:1"};
        QTest::newRow("certificate, this computer only") << identity << "0" << "started";
        QTest::newRow("certificate, every address") << identity << "*:0" << "Would lend your login";
        QTest::newRow("certificate, every address, ranges allowed")
                << identity + QStringList{"--allow", "192.168.1.0/24"} << "*:0" << "started";
        QTest::newRow("certificate, every address, pinned clients")
                << identity + QStringList{"--allow-client", "{pin}"} << "*:+0" << "started";
        QTest::newRow("proxy login, every address") << proxyLogin << "*:0" << "Would lend your login";
        QTest::newRow("proxy without login, every address") << QStringList{"--proxy", "socks5://127.0.0.1:1"} << "*:0"
                                                            << "started";
        QTest::newRow("pins on a plaintext port") << QStringList{"--allow-client", "{pin}"} << "0"
                                                  << "Client pins need TLS";
        QTest::newRow("malformed range") << QStringList{"--allow", "10.0.0.0/8,10.1.2.300"} << "0"
                                         << "option: --allow: \"10.1.2.300\" is not an address";
        QTest::newRow("negative cap") << QStringList{"--max-per-address", "-1"} << "0"
                                      << "option: --max-per-address \"-1\": not a count";
        QTest::newRow("isolation with the proxy's own login") << proxyLogin + QStringList{"--proxy-isolate"} << "0"
                                                              << "Cannot isolate clients";
        QTest::newRow("isolation through an HTTP proxy") << QStringList{"--proxy", "http://127.0.0.1:1", "--proxy-isolate"}
                                                         << "0" << "Cannot isolate clients";
        QTest::newRow("pace without a window") << QStringList{"--connect-pace", "3"} << "0"
                                               << "option: --connect-pace \"3\": write N/S";
    }
    void accessAtStart()
    {
        QFETCH(QStringList, arguments);
        QFETCH(QString, listen);
        QFETCH(QString, outcome);
        for (QString &argument : arguments) {
            argument.replace(QLatin1String("{cert}"), m_certs.certFile(TestCertificates::Trusted))
                .replace(QLatin1String("{key}"), m_certs.keyFile(TestCertificates::Trusted))
                .replace(QLatin1String("{pin}"), QString::fromLatin1(m_certs.sha256Of(TestCertificates::Trusted, false).toHex()));
        }
        pelk::CommandLine commandLine;
        const bool parsed = commandLine.parse(QStringList{QStringLiteral("pelk-bouncer")} + arguments);
        QCOMPARE(parsed, !outcome.startsWith(QLatin1String("option: ")));
        if (!parsed) {
            QVERIFY2(commandLine.errorText().startsWith(outcome.mid(8)), qPrintable(commandLine.errorText()));
            return;
        }
        Form1 form;
        commandLine.applyTo(form);
        pelktest::fillForm(form, QStringLiteral("localhost"), QStringLiteral("6667"));
        form.listport->setText(listen);
        form.cmd_startstop_Click();
        QCOMPARE(form.running, outcome == QLatin1String("started"));
        if (!form.running) {
            QCOMPARE(form.lbl_status->text(), QStringLiteral("Status: ") + outcome);
            QVERIFY(plainToolTip(form.lbl_status).contains(QStringLiteral("--")));
        }
    }

    // TLS to the clients of a "+" listen port: a client that verifies the
    // certificate given on the command line, one that pins the certificate
    // made at Start by the fingerprint the tooltip shows, a plaintext client
    // and one whose handshake stalls. Nothing of the server's reaches a
    // client before its handshake is done, and the server is not even
    // connected to before then; a failed one is closed, and the status says
    // why.
    void listenSide_data()
    {
        QTest::addColumn<QString>("client");
        QTest::addColumn<QString>("outcome"); // "relayed" or part of the status tooltip
        QTest::newRow("verifying") << "verifying" << "relayed";
        QTest::newRow("pinning") << "pinning" << "relayed";
        QTest::newRow("plaintext") << "plaintext" << "The TLS handshake with the client at 127.0.0.1";
        QTest::newRow("stalling") << "stalling" << "did not finish within 2 seconds";
        // With --allow-client: only a client with a pinned certificate is
        // served; another is refused, and its fingerprint shown to pin.
        QTest::newRow("pinned client") << "pinned" << "relayed";
        QTest::newRow("client not pinned") << "unpinned" << "its certificate is not pinned";
        QTest::newRow("client without a certificate") << "certless" << "it presented no certificate";
    }
    void listenSide()
    {
        QFETCH(QString, client);
        QFETCH(QString, outcome);
        TlsServer::Script script = trustedScript();
        script.greeting = "NOTICE * :server speaks first\r\n";
        script.echo = true;
        TlsServer server(script);
        Form1 form;
        form.relay.loop.setConnectTimeoutMs(2000);
        pelk::CommandLine commandLine;
        QStringList arguments{QStringLiteral("pelk-bouncer")};
        if (client == QLatin1String("verifying"))
            arguments << QStringLiteral("--listen-certificate") << script.certFile << QStringLiteral("--listen-key") << script.keyFile;
        const bool pinsClients = client == "pinned" || client == "unpinned" || client == "certless";
        if (pinsClients)
            arguments << QStringLiteral("--allow-client") << QString::fromLatin1(m_certs.sha256Of(TestCertificates::Trusted, true).toHex());
        QVERIFY2(commandLine.parse(arguments), qPrintable(commandLine.errorText()));
        commandLine.applyTo(form);
        pelktest::fillForm(form, QStringLiteral("localhost"), QStringLiteral("+%1").arg(server.port()));
        // The made certificate names the one address listened on, as well as loopback's.
        const bool pinning = client == QLatin1String("pinning");
        const QString listenHost = pinning ? QStringLiteral("127.0.0.2") : QStringLiteral("localhost");
        form.listport->setText(pinning ? listenHost + QStringLiteral(":+0") : QStringLiteral("+0"));
        form.cmd_startstop_Click();
        QVERIFY(form.running);
        const quint16 port = quint16(form.relay.Winsock1(0).LocalPort());
        const QString tip = plainToolTip(form.lbl_status);
        const QString shownFingerprint = tip.section(QStringLiteral("The relay's certificate, SHA-256: "), 1).section(u'\n', 0, 0);
        QCOMPARE(shownFingerprint.size(), 95);

        const QByteArray line("NICK listen\r\n");
        QSslSocket socket;
        QSslConfiguration config = socket.sslConfiguration();
        config.setCaCertificates(QSslCertificate::fromPath(m_certs.caFile()));
        if (pinning || pinsClients)
            config.setPeerVerifyMode(QSslSocket::VerifyNone);
        if (client == "pinned" || client == "unpinned") {
            const auto kind = client == "pinned" ? TestCertificates::Trusted : TestCertificates::OtherHost;
            QFile key(m_certs.keyFile(kind));
            QVERIFY(key.open(QIODevice::ReadOnly));
            config.setLocalCertificate(QSslCertificate::fromPath(m_certs.certFile(kind)).value(0));
            config.setPrivateKey(QSslKey(key.readAll(), QSsl::Ec));
            QVERIFY(!config.privateKey().isNull());
        }
        socket.setSslConfiguration(config);
        if (pinsClients && outcome != QLatin1String("relayed")) {
            socket.connectToHostEncrypted(listenHost, port);
            QVERIFY(pelktest::runUntil([&] { return socket.state() == QAbstractSocket::UnconnectedState; }, WaitMs));
            QTRY_COMPARE_WITH_TIMEOUT(form.relay.connectedClients(), 0, WaitMs);
            QCOMPARE(form.lbl_status->text(), QStringLiteral("Status: Accepting Connections"));
            QTRY_VERIFY(plainToolTip(form.lbl_status).contains(QStringLiteral("Refused 1 client; last ")));
            const QString tip = plainToolTip(form.lbl_status);
            QVERIFY2(tip.contains(outcome), qPrintable(tip));
            if (client == "unpinned")
                QVERIFY2(tip.contains(fingerprintText(m_certs.sha256Of(TestCertificates::OtherHost, true))), qPrintable(tip));
            QVERIFY(!server.accepted());
            return;
        }
        if (outcome == QLatin1String("relayed")) {
            socket.connectToHostEncrypted(listenHost, port);
            QVERIFY2(pelktest::runUntil([&] { return socket.isEncrypted() || socket.state() == QAbstractSocket::UnconnectedState; },
                                        WaitMs),
                     qPrintable(socket.errorString()));
            QVERIFY2(socket.isEncrypted(), qPrintable(socket.errorString()));
            QCOMPARE(fingerprintText(socket.peerCertificate().digest(QCryptographicHash::Sha256)), shownFingerprint);
            const auto altNames = socket.peerCertificate().subjectAlternativeNames();
            QVERIFY(!pinning || altNames.contains(QSsl::DnsEntry, QStringLiteral("localhost")));
            for (const QString &address : {QStringLiteral("127.0.0.1"), QStringLiteral("::1"), listenHost})
                QVERIFY2(!pinning || altNames.contains(QSsl::IpAddressEntry, address), qPrintable(address));
            socket.write(line);
            QByteArray received;
            QVERIFY(pelktest::runUntil([&] { received += socket.readAll(); return received.size() >= script.greeting.size() + line.size(); },
                                       WaitMs));
            QCOMPARE(received, script.greeting + line);
            return;
        }
        const auto plain = Connection::connectTo(Loopback, port);
        if (client == QLatin1String("plaintext"))
            plain->send(line);
        QVERIFY(pelktest::runUntil([&] { return plain->ended(); }, WaitMs));
        QCOMPARE(plain->received().contains("server speaks first"), false);
        QTRY_COMPARE_WITH_TIMEOUT(form.relay.connectedClients(), 0, WaitMs);
        QCOMPARE(form.lbl_status->text(), QStringLiteral("Status: ") + socketErrorText(Endpoint::TlsHandshakeError));
        QVERIFY2(plainToolTip(form.lbl_status).contains(outcome), qPrintable(plainToolTip(form.lbl_status)));
        QVERIFY(!server.accepted());
    }

    // One limit from Connect() to the Connect event, however the time is
    // split: the server's listen queue is full, so the SYN is dropped and
    // the TCP connect waits for its resend, and then the handshake stalls.
    // The deadline set when the connect began still holds once TCP is up
    // (none starts afresh), and the connect fails by it. Checked on the
    // deadline itself rather than on clocks, which a busy machine skews.
    void connectLimitCoversHandshake()
    {
        constexpr int LimitMs = 5000;
        quint16 serverPort = 0;
        const int listener = pelktest::listenSocket(Loopback, 0, &serverPort);
        QVERIFY(listener >= 0);
        const auto filler = Connection::connectTo(Loopback, serverPort); // fills the queue of one
        QVERIFY(pelktest::runUntil([&] { return filler->isOpen(); }, WaitMs));
        Form1 form;
        form.relay.loop.setConnectTimeoutMs(LimitMs);
        const quint16 port = startForm(form, QStringLiteral("127.0.0.1"), QStringLiteral("+%1").arg(serverPort));
        QVERIFY(port != 0);
        const auto client = Connection::connectTo(Loopback, port);
        QVERIFY(pelktest::runUntil([&] { return synSentTo(serverPort); }, WaitMs));
        const Endpoint &upstream = form.relay.Winsock2(1);
        const auto deadline = upstream.connectDeadline();
        QVERIFY(deadline.has_value());
        ::close(::accept(listener, nullptr, nullptr)); // room for the resent SYN; nobody answers TLS
        QVERIFY(pelktest::runUntil([&] { return !upstream.remoteAddressText().isEmpty(); }, WaitMs)); // TCP is up
        QVERIFY(upstream.connectDeadline() == deadline);
        QVERIFY(pelktest::runUntil([&] { return client->ended(); }, 2 * LimitMs));
        ::close(listener);
        QCOMPARE(form.lbl_status->text(), QStringLiteral("Status: ") + socketErrorText(Endpoint::TimedOutError));
        QVERIFY(!upstream.connectDeadline().has_value());
    }

private:
    // A TLS server's script with the certificate the test CA signed for
    // this computer's loopback names.
    TlsServer::Script trustedScript() const
    {
        TlsServer::Script script;
        script.certFile = m_certs.certFile(TestCertificates::Trusted);
        script.keyFile = m_certs.keyFile(TestCertificates::Trusted);
        return script;
    }

    TestCertificates m_certs;
};

PELKTEST_MAIN(tst_Tls)
#include "tst_tls.moc"
