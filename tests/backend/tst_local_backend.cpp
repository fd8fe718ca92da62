#include <QJsonDocument>
#include <QtTest>

#include "crypto.h"
#include "server.h"
#include "support/http_clients.h"
#include "support/local_backend.h"
#include "support/sandbox.h"
#include "viewmodel/bundle_signature.h"

#include <QElapsedTimer>
#include <QRandomGenerator>
#include <QUrlQuery>
#include <memory>

namespace {
const QString kEmail = QStringLiteral("ada@example.com");
const QString kPassword = QStringLiteral("correct horse");
const QString kInvalid = QStringLiteral("invalid-request");

// How an oversized request body is framed.
enum class Framing
{
    Length,
    Chunked,
    UntilClose
};

// The token a refused request carries.
enum class Bearer
{
    None,
    Unknown,
    Valid
};

// The head of a sign-in request whose body comes in this framing.
QByteArray signInHead(Framing framing, const QByteArray &headers, qint64 length)
{
    QByteArray head = "POST /v1/signin/email-password HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                      "Content-Type: application/json\r\n" +
                      headers;
    if (framing == Framing::Length)
        head += "Content-Length: " + QByteArray::number(length) + "\r\n";
    if (framing == Framing::Chunked && !headers.contains("TRANSFER-ENCODING"))
        head += "Transfer-Encoding: chunked\r\n";
    return head + "\r\n";
}

QByteArray credentials(const QString &email, const QString &password)
{
    return QJsonDocument(QJsonObject{{"email", email}, {"password", password}})
        .toJson(QJsonDocument::Compact);
}
} // namespace
Q_DECLARE_METATYPE(Bearer)

class TestLocalBackend : public QObject
{
    Q_OBJECT

    LocalBackend seed; // never started: a database with ada's account
    QString userId;
    std::unique_ptr<LocalBackend> backend; // fresh for each test, with that database
    // One server for the requests it must refuse: ada's account, and bob's with a bundle.
    LocalBackend refusing;
    QString refusingAda, refusingBob;
    HttpClient http;

    QString url(const QString &path) const { return backend->baseUrl() + path; }
    // The "session" object of a sign-in (empty on failure).
    QJsonObject signIn(const QString &password = kPassword, const QString &email = kEmail,
                       const LocalBackend *server = nullptr)
    {
        const HttpReply r =
            http.post((server ? server : backend.get())->baseUrl() + "/signin/email-password",
                      credentials(email, password));
        return r.status == 200 ? r.json().value("session").toObject() : QJsonObject();
    }
    HttpReply exchange(const QJsonValue &refreshToken)
    {
        return http.post(url("/token"),
                         QJsonDocument(QJsonObject{{"refreshToken", refreshToken}}).toJson());
    }
    void runTogether(int n, const std::function<void(int, RawHttp &)> &fn)
    {
        ::runTogether(backend->serverPort(), n, fn);
    }
    QJsonValue updateFlag(const QString &access)
    {
        return http.get(url("/user"), access).json().value("metadata")["rcc_update_available"];
    }

private slots:
    void initTestCase()
    {
        userId = seed.createUser(kEmail, kPassword);
        QVERIFY(!userId.isEmpty());
        refusingAda = refusing.createUser(kEmail, kPassword);
        refusingBob = refusing.createUser("bob@example.com", kPassword);
        QVERIFY(refusing.publish("bob@example.com", "qres-bob"));
        QVERIFY(refusing.start());
    }

    void init()
    {
        // A copy of the seed's database: quicker than running create-user for every test.
        backend = std::make_unique<LocalBackend>();
        QVERIFY(QFile::copy(seed.dbPath(), backend->dbPath()));
    }

    void passwordHashing()
    {
        using namespace backend::crypto;
        const std::string stored = hashPassword("s3cret");
        QVERIFY(stored != hashPassword("s3cret")); // salted
        QVERIFY(verifyPassword("s3cret", stored));
        QVERIFY(!verifyPassword("s3creT", stored));
        QVERIFY(QByteArray::fromStdString(stored).split('$').value(1).toInt() >= 100000);

        // Damaged records never verify, nor make the server spin on an absurd work factor.
        const std::string salt = "c2FsdHNhbHRzYWx0c2FsdA==";
        const std::string hash = "YWFhYWFhYWFhYWFhYWFhYWFhYWFhYWFhYWFhYWFhYWE=";
        for (const std::string &damaged :
             {std::string(), "md5$1$" + salt + "$" + hash, "pbkdf2-sha256$1000$" + salt,
              "pbkdf2-sha256$0$" + salt + "$" + hash,
              "pbkdf2-sha256$999999999999$" + salt + "$" + hash, "pbkdf2-sha256$1000$%%%%$" + hash,
              "pbkdf2-sha256$1000$" + salt + "$YWFh"})
            QVERIFY2(!verifyPassword("aaaa", damaged), damaged.c_str());
    }

    void sessionsExpireAndStoreOnlyDigests()
    {
        QVERIFY(backend->start({"--token-lifetime", "2"}));
        // E-mail addresses match whatever their case.
        const QJsonObject session = signIn(kPassword, "ADA@Example.COM");
        const QString access = session.value("accessToken").toString();
        const QString refresh = session.value("refreshToken").toString();
        QVERIFY(access.size() >= 32 && refresh.size() >= 32 && access != refresh);
        QCOMPARE(session.value("accessTokenExpiresIn").toInt(), 2);
        const QJsonObject user{{"id", userId},
                               {"email", kEmail},
                               {"metadata", QJsonObject{{"rcc_update_available", false}}}};
        QCOMPARE(session.value("user").toObject(), user);
        QCOMPARE(http.get(url("/user"), access).json(), user);

        QCOMPARE(http.post(url("/user/password/reset"), R"({"email":"ada@example.com"})").status,
                 200);
        QTRY_COMPARE_WITH_TIMEOUT(backend->resetLinks().size(), 1, kWaitMs);
        const QString ticket = QUrlQuery(backend->resetLinks().value(0)).queryItemValue("ticket");
        QVERIFY(ticket.size() >= 32);

        // Neither the tokens, the password nor the reset ticket may be readable from the
        // database files, and nobody but their owner may read those.
        QByteArray files;
        for (const char *suffix : {"", "-wal", "-shm"}) {
            QFile f(backend->dbPath() + suffix);
            QVERIFY2(f.open(QIODevice::ReadOnly), suffix);
            QCOMPARE(f.permissions() & ~(QFile::ReadOwner | QFile::WriteOwner | QFile::ReadUser |
                                         QFile::WriteUser),
                     QFile::Permissions());
            files += f.readAll();
        }
        for (const QString &secret : {access, refresh, kPassword, ticket})
            QVERIFY2(!files.contains(secret.toUtf8()), qPrintable(secret));

        QTRY_COMPARE_WITH_TIMEOUT(http.get(url("/user"), access).status, 401, kWaitMs);
        const HttpReply expired = http.get(url("/user"), access);
        QCOMPARE(expired.error(), QStringLiteral("invalid-token"));
        QCOMPARE(expired.headers.value("www-authenticate"), QByteArray("Bearer"));
        // The refresh token outlives the access token.
        const QString renewed = exchange(refresh).json().value("accessToken").toString();
        QCOMPARE(http.get(url("/user"), renewed).status, 200);
    }

    void refusedRequests_data()
    {
        QTest::addColumn<QString>("path");
        QTest::addColumn<QByteArray>("body"); // null: a GET
        QTest::addColumn<Bearer>("bearer");
        QTest::addColumn<int>("status");
        QTest::addColumn<QString>("error");
        auto row = [](const char *name, const QString &path, const QByteArray &body,
                      int status = 400, const QString &error = kInvalid,
                      Bearer bearer = Bearer::None) {
            QTest::newRow(name) << path << body << bearer << status << error;
        };

        const char *signIn = "/signin/email-password";
        row("sign-in: not JSON", signIn, "email=a&password=b");
        row("sign-in: empty body", signIn, "");
        row("sign-in: array", signIn, R"([{"email":"a","password":"b"}])");
        row("sign-in: e-mail a number", signIn, R"({"email":5,"password":"b"})");
        row("sign-in: no password", signIn, R"({"email":"ada@example.com"})");
        row("sign-in: trailing bytes", signIn, credentials(kEmail, kPassword) + "{}");
        row("sign-in: deeply nested", signIn, QByteArray(200000, '['));
        row("sign-in: invalid UTF-8", signIn, "{\"email\":\"\xff\",\"password\":\"b\"}");
        row("sign-in: lone surrogate", signIn, R"({"email":"\ud800","password":"b"})");
        row("sign-in: unknown e-mail", signIn, credentials("bo@example.com", kPassword), 400,
            "EMAIL_NOT_FOUND");
        row("reset: unknown e-mail", "/user/password/reset", R"({"email":"bo@example.com"})", 400,
            "EMAIL_NOT_FOUND");
        row("reset: redirectTo not a string", "/user/password/reset",
            R"({"email":"ada@example.com","options":{"redirectTo":[]}})");
        row("reset: redirect to a foreign site", "/user/password/reset",
            R"({"email":"ada@example.com","options":{"redirectTo":"https://evil.example/"}})", 400,
            "redirect-not-allowed");
        row("clear flag: no token", "/clear_rcc_update", "{}", 401, "invalid-token");
        const QString bundleOf = "/get_dashboard_rcc?user_id=";
        row("bundle: unknown token", bundleOf + refusingAda, {}, 401, "invalid-token",
            Bearer::Unknown);
        // Only the other account has a bundle, so a 403 cannot be a 404 in disguise.
        row("bundle: another account", bundleOf + refusingBob, {}, 403,
            "This dashboard belongs to another account.", Bearer::Valid);
        row("bundle: no user_id", "/get_dashboard_rcc", {}, 400, kInvalid, Bearer::Valid);
        row("bundle: nothing published", bundleOf + refusingAda, {}, 404,
            "No dashboard has been published for this account.", Bearer::Valid);
    }

    void refusedRequests()
    {
        QFETCH(QString, path);
        QFETCH(QByteArray, body);
        QFETCH(Bearer, bearer);
        QFETCH(int, status);
        QFETCH(QString, error);
        const QString token = bearer == Bearer::Valid
                                  ? signIn(kPassword, kEmail, &refusing)["accessToken"].toString()
                              : bearer == Bearer::Unknown ? "bogus"
                                                          : QString();
        const QString at = refusing.baseUrl() + path;
        const HttpReply r = body.isNull() ? http.get(at, token) : http.post(at, body, token);
        QCOMPARE(r.status, status);
        QVERIFY(r.headers.value("content-type").startsWith("application/json"));
        QCOMPARE(r.error(), error);
        // The server is still there and the account unharmed.
        QVERIFY(!signIn(kPassword, kEmail, &refusing).isEmpty());
    }

    // Nesting is refused beyond 64 levels, before a deep body can exhaust the parser's stack.
    void nestingLimit_data()
    {
        QTest::addColumn<int>("levels"); // of arrays in a member of the sign-in body
        QTest::addColumn<QString>("error");
        QTest::newRow("at the limit") << 64 << "invalid-email-password";
        QTest::newRow("one level more") << 65 << kInvalid;
    }
    void nestingLimit()
    {
        QFETCH(int, levels);
        QFETCH(QString, error);
        QVERIFY(backend->start());
        const QByteArray nested = QByteArray(levels, '[') + QByteArray(levels, ']');
        const QByteArray body = credentials(kEmail, "wrong").chopped(1) + ",\"x\":" + nested + '}';
        QCOMPARE(http.post(url("/signin/email-password"), body).error(), error);
    }

    void bodiesAreRefusedBeforeBeingRead_data()
    {
        QTest::addColumn<Framing>("framing");
        QTest::addColumn<QByteArray>("headers");
        QTest::addColumn<int>("status");
        QTest::addColumn<QString>("error");
        QTest::newRow("declared length")
            << Framing::Length << QByteArray() << 413 << "payload-too-large";
        QTest::newRow("declared length, 100-continue")
            << Framing::Length << QByteArray("Expect: 100-continue\r\n") << 413
            << "payload-too-large";
        QTest::newRow("chunked") << Framing::Chunked << QByteArray() << 413 << "payload-too-large";
        QTest::newRow("until the connection closes")
            << Framing::UntilClose << QByteArray() << 413 << "payload-too-large";
        QTest::newRow("compressed") << Framing::Length << QByteArray("Content-Encoding: gzip\r\n")
                                    << 415 << "unsupported-media-type";
        QTest::newRow("length and chunked at once")
            << Framing::Chunked << QByteArray("Content-Length: 10\r\n") << 400 << kInvalid;
    }

    // The answer comes while the body is still being sent, and the connection then closes,
    // so neither memory nor the connection is spent on the rest.
    void bodiesAreRefusedBeforeBeingRead()
    {
        QFETCH(Framing, framing);
        QFETCH(QByteArray, headers);
        QFETCH(int, status);
        QFETCH(QString, error);

        constexpr qint64 kBodyBytes = 100 * 1024 * 1024;
        QVERIFY(backend->start());
        RawHttp client(backend->serverPort());
        QVERIFY(client.send(signInHead(framing, headers, kBodyBytes)));
        QByteArray piece(64 * 1024, ' ');
        if (framing == Framing::Chunked)
            piece = QByteArray::number(piece.size(), 16) + "\r\n" + piece + "\r\n";
        qint64 sent = 0;
        while (!client.readable(0) && sent < kBodyBytes && client.send(piece))
            sent += piece.size();

        const HttpReply reply = client.read();
        QCOMPARE(reply.status, status);
        QCOMPARE(reply.error(), error);
        // Well below the whole body: what the socket buffers took before the answer came.
        QVERIFY2(sent < kBodyBytes / 3, QByteArray::number(sent));
        QVERIFY(client.closedByPeer());
        QVERIFY(!signIn().isEmpty());
    }

    void bodyFramings_data()
    {
        QTest::addColumn<Framing>("framing");
        QTest::addColumn<QByteArray>("headers");
        const QByteArray length = QByteArray::number(credentials(kEmail, kPassword).size());
        QTest::newRow("declared length") << Framing::Length << QByteArray();
        QTest::newRow("the same length twice")
            << Framing::Length << "Content-Length: " + length + "\r\n";
        QTest::newRow("chunked") << Framing::Chunked << QByteArray();
        QTest::newRow("chunked, upper-case name")
            << Framing::Chunked << QByteArray("TRANSFER-ENCODING: chunked\r\n");
        QTest::newRow("until the connection closes") << Framing::UntilClose << QByteArray();
        QTest::newRow("100-continue") << Framing::Length << QByteArray("Expect: 100-continue\r\n");
    }

    // Every framing a client may choose brings the body whole to the handler.
    void bodyFramings()
    {
        QFETCH(Framing, framing);
        QFETCH(QByteArray, headers);
        QVERIFY(backend->start());
        const QByteArray body = credentials(kEmail, kPassword);
        RawHttp client(backend->serverPort());
        QVERIFY(client.send(signInHead(framing, headers, body.size())));
        const bool expectContinue = headers.startsWith("Expect");
        if (expectContinue)
            QCOMPARE(client.read().status, 100); // asked for before the body is sent
        if (framing == Framing::Chunked)
            QVERIFY(client.send("7\r\n" + body.left(7) + "\r\n" +
                                QByteArray::number(body.size() - 7, 16) + "\r\n" + body.mid(7) +
                                "\r\n0\r\n\r\n"));
        else
            QVERIFY(client.send(body));
        if (framing == Framing::UntilClose)
            client.finishSending();
        const HttpReply reply = client.read();
        QCOMPARE(reply.status, 200);
        QVERIFY(
            !reply.json().value("session").toObject().value("accessToken").toString().isEmpty());
        // Keep-alive goes on where the end of the body is known.
        if (framing != Framing::UntilClose)
            QCOMPARE(client.request("GET", "/v1/user").status, 401);
    }

    // Regression guard against member lookups that grow with the number of members. A linear
    // parse of this body takes well under a second, a quadratic one far longer; the bound is
    // loose so that a debug or sanitizer build on a busy machine still passes.
    void manyMemberBodyIsAnsweredQuickly()
    {
        QVERIFY(backend->start());
        QByteArray body = "{";
        for (int i = 0; body.size() < 1000 * 1000 - 100; ++i)
            body += "\"m" + QByteArray::number(i) + "\":0,";
        body += R"("email":"ada@example.com","password":"wrong"})";
        QElapsedTimer timer;
        timer.start();
        QCOMPARE(http.post(url("/signin/email-password"), body).error(),
                 QStringLiteral("invalid-email-password"));
        QVERIFY2(timer.elapsed() < 15000, QByteArray::number(timer.elapsed()));
    }

    void refreshTokenIsSpentOnceEvenInARace()
    {
        QVERIFY(backend->start());
        const QJsonObject session = signIn();
        const QByteArray body =
            QJsonDocument(QJsonObject{{"refreshToken", session.value("refreshToken")}}).toJson();
        QVector<HttpReply> replies(10);
        runTogether(replies.size(), [&](int i, RawHttp &client) {
            replies[i] = client.request("POST", "/v1/token", body);
        });
        QMultiHash<int, QByteArray> answers;
        for (const HttpReply &r : replies)
            answers.insert(r.status, r.body);
        QCOMPARE(answers.count(200), 1);
        QCOMPARE(answers.count(401), 9);

        const QJsonObject pair = QJsonDocument::fromJson(answers.value(200)).object();
        QCOMPARE(pair.keys(), (QStringList{"accessToken", "accessTokenExpiresIn", "refreshToken"}));
        QCOMPARE(pair.value("accessTokenExpiresIn").toInt(), 900);
        QCOMPARE(http.get(url("/user"), pair.value("accessToken").toString()).status, 200);
        QCOMPARE(exchange(session.value("refreshToken")).error(),
                 QStringLiteral("invalid-refresh-token"));
        QCOMPARE(exchange(pair.value("refreshToken")).status, 200);
    }

    void lockOutAndSetPassword()
    {
        QVERIFY(backend->start({"--lockout-threshold", "3", "--lockout-seconds", "3"}));
        QVERIFY(!backend->createUser("bob@example.com", kPassword).isEmpty());
        auto attempt = [&](const QString &password, const QString &email = kEmail) {
            return http.post(url("/signin/email-password"), credentials(email, password));
        };

        // A success in between starts the count afresh.
        QCOMPARE(attempt("wrong").status, 401);
        QCOMPARE(attempt("wrong").status, 401);
        const QJsonObject session = signIn();
        for (int i = 0; i < 3; ++i)
            QCOMPARE(attempt("wrong").error(), QStringLiteral("invalid-email-password"));
        const HttpReply locked = attempt(kPassword);
        QCOMPARE(locked.status, 429);
        QCOMPARE(locked.error(),
                 QStringLiteral("TOO_MANY_ATTEMPTS_TRY_LATER : Access to this account has been "
                                "temporarily disabled due to many failed login attempts. You can "
                                "immediately restore it by resetting your password or you can "
                                "try again later."));
        QVERIFY(locked.headers.value("retry-after").toInt() >= 1);
        QCOMPARE(attempt("wrong").status, 429);
        QCOMPARE(attempt(kPassword, "bob@example.com").status, 200);
        QTRY_COMPARE_WITH_TIMEOUT(attempt(kPassword).status, 200, kWaitMs);

        // A new password lifts a lock and ends the sessions opened with the old one.
        for (int i = 0; i < 3; ++i)
            QCOMPARE(attempt("wrong").status, 401);
        QCOMPARE(attempt(kPassword).status, 429);
        QFile passwordFile(backend->filePath("new-password"));
        QVERIFY(passwordFile.open(QIODevice::WriteOnly) && passwordFile.write("new\n") == 4);
        passwordFile.close();
        QCOMPARE(backend
                     ->cli("set-password", QStringList{"--email", kEmail, "--password-file",
                                                       passwordFile.fileName()} +
                                               kFastHashing)
                     .exitCode,
                 0);
        QCOMPARE(attempt(kPassword).status, 401);
        QCOMPARE(attempt("new").status, 200);
        QCOMPARE(http.get(url("/user"), session.value("accessToken").toString()).status, 401);
        QCOMPARE(exchange(session.value("refreshToken")).status, 401);
    }

    void concurrentSignInsMeetTheLock_data()
    {
        QTest::addColumn<int>("wrongGuesses");
        QTest::addColumn<int>("rightOnes"); // sent after the wrong ones
        QTest::newRow("30 wrong") << 30 << 0;
        QTest::newRow("19 wrong and the right one") << 19 << 1;
        // Sign-ins still being checked must not count as failures.
        QTest::newRow("8 right ones") << 0 << 8;
    }

    void concurrentSignInsMeetTheLock()
    {
        QFETCH(int, wrongGuesses);
        QFETCH(int, rightOnes);

        // The real hashing cost keeps the guesses in flight together.
        QVERIFY(!backend->createUser("eve@example.com", kPassword, {}).isEmpty());
        QVERIFY(backend->start({"--lockout-threshold", "5", "--lockout-seconds", "600"}));
        QVector<HttpReply> replies(wrongGuesses + rightOnes);
        runTogether(replies.size(), [&](int i, RawHttp &client) {
            replies[i] = client.request(
                "POST", "/v1/signin/email-password",
                credentials("eve@example.com", i < wrongGuesses ? "wrong" : kPassword));
        });
        QHash<int, int> statuses;
        for (const HttpReply &r : replies)
            ++statuses[r.status];
        QCOMPARE(statuses.value(200) + statuses.value(401) + statuses.value(429), replies.size());
        if (wrongGuesses == 0) {
            QCOMPARE(statuses.value(200), rightOnes);
        } else if (rightOnes && replies.last().status == 200) {
            // Checked before the lock: a success starts the count afresh.
            QVERIFY(statuses.value(401) <= 2 * 5);
        } else {
            // Only the guesses that reached the threshold were checked; the right password,
            // if it came later, got the answer every other guess got.
            QCOMPARE(statuses.value(401), 5);
            QCOMPARE(statuses.value(429), replies.size() - 5);
        }
        for (const HttpReply &r : replies) {
            if (r.status == 429)
                QVERIFY(r.error().startsWith("TOO_MANY_ATTEMPTS_TRY_LATER"));
        }
    }

    // The signature served with a bundle: header of a raw answer, member of a JSON one.
    static QByteArray servedSignature(const HttpReply &r)
    {
        return r.headers.value("x-bundle-signature") +
               r.json().value("signature").toString().toLatin1();
    }

    void bundleDelivery_data()
    {
        QTest::addColumn<int>("size");
        QTest::addColumn<QStringList>("publishArgs");
        QTest::addColumn<QString>("format"); // set after publishing
        QTest::addColumn<bool>("base64");

        QTest::newRow("raw") << 4096 << QStringList() << "" << false;
        QTest::newRow("base64 by set-format") << 4096 << QStringList() << "base64" << true;
        QTest::newRow("20 MB raw") << 20 * 1024 * 1024 << QStringList() << "" << false;
        QTest::newRow("20 MB base64")
            << 20 * 1024 * 1024 << QStringList{"--format", "base64"} << "" << true;
    }

    void bundleDelivery()
    {
        QFETCH(int, size);
        QFETCH(QStringList, publishArgs);
        QFETCH(QString, format);
        QFETCH(bool, base64);

        QByteArray bundle(size, Qt::Uninitialized);
        QRandomGenerator(size).fillRange(reinterpret_cast<quint32 *>(bundle.data()), size / 4);
        bundle.replace(0, 4, "qres");
        QVERIFY(backend->start());
        QVERIFY(backend->publish(kEmail, bundle, publishArgs));
        if (!format.isEmpty())
            QCOMPARE(backend->cli("set-format", {"--email", kEmail, "--format", format}).exitCode,
                     0);

        const HttpReply r = http.get(url("/get_dashboard_rcc?user_id=" + userId),
                                     signIn().value("accessToken").toString());
        QCOMPARE(r.headers.value("content-type").startsWith("application/octet-stream"), !base64);
        QCOMPARE(r.headers.value("cache-control"), QByteArray("no-store")); // and only once
        const QByteArray received =
            base64 ? QByteArray::fromBase64(r.json().value("payload_base64").toString().toLatin1(),
                                            QByteArray::AbortOnBase64DecodingErrors)
                   : r.body;
        QVERIFY(received == bundle);
    }

    void signingKeys()
    {
        const QString keyFile = backend->filePath("signing.pem");
        const QByteArray publicKey = backend->createSigningKey();
        QCOMPARE(decodeBundlePublicKey(publicKey).size(), 32);
        const QFile::Permissions others = QFile::ReadGroup | QFile::WriteGroup | QFile::ExeGroup |
                                          QFile::ReadOther | QFile::WriteOther | QFile::ExeOther;
        QCOMPARE(QFile::permissions(keyFile) & (others | QFile::ExeOwner), QFile::Permissions());
        const QByteArray pem = readFile(keyFile);
        QVERIFY(pem.startsWith("-----BEGIN PRIVATE KEY-----"));

        // An existing key is never replaced: bundles signed with it would stop verifying.
        const ToolResult again = backend->run({"create-signing-key", "--signing-key", keyFile});
        QCOMPARE(again.exitCode, 1);
        QVERIFY2(again.err.contains("never overwritten"), again.err);
        QCOMPARE(readFile(keyFile), pem);
        QCOMPARE(backend->run({"show-public-key", "--signing-key", keyFile}).out.trimmed(),
                 publicKey);

        // A key others can read still works, with a warning.
        QVERIFY(QFile::setPermissions(keyFile, QFile::permissions(keyFile) | QFile::ReadOther));
        QVERIFY(backend->publish(kEmail, "qres-signed", {"--signing-key", keyFile}));
        const ToolResult loose = backend->cli("publish-bundle", {"--email", kEmail, "--file",
                                                                 backend->filePath("bundle.rcc"),
                                                                 "--signing-key", keyFile});
        QVERIFY2(loose.exitCode == 0 && loose.err.contains("can be read by other users"),
                 loose.err);

        // Publishing unsigned afterwards must not leave the old signature on the new bundle.
        QVERIFY(backend->start());
        const QString bundleUrl = url("/get_dashboard_rcc?user_id=" + userId);
        const QString access = signIn().value("accessToken").toString();
        QVERIFY(!servedSignature(http.get(bundleUrl, access)).isEmpty());
        QVERIFY(backend->publish(kEmail, "qres-unsigned"));
        const HttpReply unsignedReply = http.get(bundleUrl, access);
        QCOMPARE(unsignedReply.body, QByteArray("qres-unsigned"));
        QVERIFY(!unsignedReply.headers.contains("x-bundle-signature"));
    }

    void passwordResetThroughMailedLink()
    {
        QVERIFY(backend->start({"--public-url", "http://dev.example:8080/"}));
        const QString redirect = "http://localhost:9/after-reset?from=mail&x=1";
        const QByteArray request =
            QJsonDocument(QJsonObject{{"email", "Ada@Example.com"},
                                      {"options", QJsonObject{{"redirectTo", redirect}}}})
                .toJson();
        // Links point at the public address, whatever Host the request names.
        RawHttp raw(backend->serverPort());
        QVERIFY(raw.send("POST /v1/user/password/reset HTTP/1.1\r\nHost: attacker.example\r\n"
                         "Content-Type: application/json\r\nContent-Length: " +
                         QByteArray::number(request.size()) + "\r\n\r\n" + request));
        QCOMPARE(raw.read().body, QByteArray("{}"));
        QTRY_COMPARE_WITH_TIMEOUT(backend->resetLinks().size(), 1, kWaitMs);
        const QUrl link = backend->resetLinks().value(0);
        QCOMPARE(link.toString(QUrl::RemoveQuery),
                 QStringLiteral("http://dev.example:8080/v1/reset-password"));
        QCOMPARE(QUrlQuery(link).queryItemValue("redirectTo", QUrl::FullyDecoded), redirect);
        const QString ticket = QUrlQuery(link).queryItemValue("ticket");

        // The outbox keeps the mail (time, address, link) without its ticket.
        const QList<QByteArray> mail = backend->cli("outbox").out.trimmed().split(' ');
        QCOMPARE(mail.value(1), kEmail.toUtf8());
        QCOMPARE(QUrlQuery(QUrl(QString::fromUtf8(mail.value(2)))).queryItemValue("ticket"),
                 QStringLiteral("hidden"));

        // The page is also served outside /v1, and its form posts back to where it came from.
        const QString outside = url("").chopped(3) + "/reset-password";
        QVERIFY(http.get(outside + "?ticket=" + ticket).body.contains("action=\"reset-password\""));
        auto submit = [&](const QString &password) {
            QUrlQuery form{{"ticket", ticket}, {"password", password}};
            return http.send("POST", outside, form.query(QUrl::FullyEncoded).toUtf8(), {},
                             "application/x-www-form-urlencoded");
        };
        QCOMPARE(submit("").status, 400); // refused without spending the ticket
        const HttpReply done = submit("brand new");
        QCOMPARE(done.status, 303);
        QCOMPARE(done.headers.value("location"), redirect.toUtf8());
        QCOMPARE(submit("again").status, 400);
        QVERIFY(signIn().isEmpty());
        QVERIFY(!signIn("brand new").isEmpty());
    }

    void redirectOrigins_data()
    {
        QTest::addColumn<QString>("redirect");
        QTest::addColumn<QStringList>("configured");
        QTest::addColumn<bool>("allowed");
        const QStringList none;
        const QStringList app{"https://app.example", "http://127.0.0.1:3000"};
        QTest::newRow("loopback address") << "http://127.0.0.1:9/done" << none << true;
        QTest::newRow("localhost, any case") << "HTTPS://LocalHost:8443/x?y=1" << none << true;
        QTest::newRow("IPv6 loopback") << "http://[::1]:9/" << none << true;
        QTest::newRow("foreign host") << "https://evil.example/" << none << false;
        QTest::newRow("loopback lookalike") << "http://127.0.0.1.evil.example/" << none << false;
        QTest::newRow("user information") << "http://127.0.0.1@evil.example/" << none << false;
        QTest::newRow("backslash") << "http://evil.example\\@127.0.0.1/" << none << false;
        QTest::newRow("not a web address") << "javascript://127.0.0.1/%0aalert(1)" << none << false;
        QTest::newRow("public address, port spelled out")
            << "http://dev.example:80/a" << none << true;
        QTest::newRow("public host, other port") << "http://dev.example:81/a" << none << false;
        QTest::newRow("private address") << "http://10.0.0.1:9/" << none << false;
        QTest::newRow("loopback network") << "http://127.1.2.3:9/" << none << true;
        QTest::newRow("configured origin") << "https://app.example/done" << app << true;
        QTest::newRow("configured origin, other port") << "http://127.0.0.1:9/" << app << false;
    }

    void redirectOrigins()
    {
        QFETCH(QString, redirect);
        QFETCH(QStringList, configured);
        QFETCH(bool, allowed);
        std::vector<std::string> origins;
        for (const QString &origin : configured)
            origins.push_back(origin.toStdString());
        QCOMPARE(backend::redirectAllowed(redirect.toStdString(), "http://dev.example", origins),
                 allowed);
    }

    void stateSurvivesRestartAndLogKeepsNoSecrets()
    {
        QVERIFY(backend->start());
        const QJsonObject session = signIn();
        const QJsonObject renewed = exchange(session.value("refreshToken")).json();
        const QString access = renewed.value("accessToken").toString();
        QCOMPARE(http.get(url("/user?access_token=" + access), access).status, 200);
        http.post(url("/user/password/reset"), R"({"email":"ada@example.com"})");
        QTRY_COMPARE_WITH_TIMEOUT(backend->resetLinks().size(), 1, kWaitMs);
        const QUrl link = backend->resetLinks().value(0);
        QCOMPARE(http.get(link.toString()).status, 200);
        QVERIFY(backend->publish(kEmail, "qres-persisted", {"--format", "base64"}));
        QVERIFY(backend->stop());

        // The mail line is where the operator gets the reset link; nothing else is secret.
        QByteArray log;
        for (const QByteArray &line : backend->log().split('\n')) {
            if (!line.contains(" password-reset mail to ada@example.com: http"))
                log += line + '\n';
        }
        QVERIFY(log.contains(" GET /v1/user 200\n") &&
                log.contains(" GET /v1/reset-password 200\n"));
        for (const QString &secret :
             {kPassword, session.value("accessToken").toString(),
              session.value("refreshToken").toString(), access,
              renewed.value("refreshToken").toString(), QUrlQuery(link).queryItemValue("ticket")})
            QVERIFY2(!log.contains(secret.toUtf8()), qPrintable(secret));

        QVERIFY(backend->start());
        QCOMPARE(http.get(url("/get_dashboard_rcc?user_id=" + userId), access).json(),
                 QJsonObject({{"payload_base64", "cXJlcy1wZXJzaXN0ZWQ="}}));
        QCOMPARE(exchange(renewed.value("refreshToken")).status, 200);

        // The update flag raised by the publication is cleared only by a valid acknowledgement
        // of the newest bundle: one published after the fetch must still be announced.
        QCOMPARE(http.post(url("/clear_rcc_update"), "not json", access).status, 400);
        QCOMPARE(updateFlag(access), QJsonValue(true));
        QCOMPARE(http.post(url("/clear_rcc_update"), "{}", access).json(),
                 QJsonObject({{"ok", true}}));
        QCOMPARE(updateFlag(access), QJsonValue(false));
        QVERIFY(backend->publish(kEmail, "qres-next"));
        QCOMPARE(updateFlag(access), QJsonValue(true));
        const QString bundleUrl = url("/get_dashboard_rcc?user_id=" + userId);
        QCOMPARE(http.get(bundleUrl, access).status, 200);
        QVERIFY(backend->publish(kEmail, "qres-newest"));
        QCOMPARE(http.post(url("/clear_rcc_update"), "{}", access).status, 200);
        QCOMPARE(updateFlag(access), QJsonValue(true));
        QCOMPARE(http.get(bundleUrl, access).json().value("payload_base64"),
                 QJsonValue("cXJlcy1uZXdlc3Q="));
        QCOMPARE(http.post(url("/clear_rcc_update"), "{}", access).status, 200);
        QCOMPARE(updateFlag(access), QJsonValue(false));
    }

    // A database of the first schema version, as earlier builds left it: its outbox held live
    // reset links, and its bundles had no versions.
    void firstSchemaVersionIsUpgraded()
    {
        QFile::remove(backend->dbPath());
        const QString ticket = "live-ticket-of-version-one";
        const std::string hash = backend::crypto::hashPassword("old secret", 1000);
        QVERIFY(
            !runSql(backend->dbPath(),
                    R"(PRAGMA journal_mode = WAL;
CREATE TABLE users(id TEXT PRIMARY KEY, email TEXT NOT NULL, email_key TEXT NOT NULL UNIQUE,
    password_hash TEXT NOT NULL, rcc_update_available INTEGER NOT NULL DEFAULT 0,
    delivery_format TEXT NOT NULL DEFAULT 'raw', failed_attempts INTEGER NOT NULL DEFAULT 0,
    locked_until INTEGER NOT NULL DEFAULT 0, created_at INTEGER NOT NULL);
CREATE TABLE bundles(user_id TEXT PRIMARY KEY, data BLOB NOT NULL, published_at INTEGER NOT NULL);
CREATE TABLE access_tokens(token_hash TEXT PRIMARY KEY, user_id TEXT NOT NULL,
    expires_at INTEGER NOT NULL);
CREATE TABLE refresh_tokens(token_hash TEXT PRIMARY KEY, user_id TEXT NOT NULL,
    expires_at INTEGER NOT NULL);
CREATE TABLE reset_tickets(ticket_hash TEXT PRIMARY KEY, user_id TEXT NOT NULL,
    redirect_to TEXT NOT NULL, expires_at INTEGER NOT NULL);
CREATE TABLE outbox(id INTEGER PRIMARY KEY AUTOINCREMENT, created_at INTEGER NOT NULL,
    email TEXT NOT NULL, link TEXT NOT NULL);
INSERT INTO users VALUES('old-id', 'old@example.com', 'old@example.com', ')" +
                        QString::fromStdString(hash) + R"(', 1, 'raw', 0, 0, 1);
INSERT INTO bundles VALUES('old-id', 'qres-v1', 1);
INSERT INTO reset_tickets VALUES(')" +
                        QString::fromStdString(backend::crypto::sha256Hex(ticket.toStdString())) +
                        R"(', 'old-id', '', 9999999999999);
INSERT INTO outbox VALUES(1, 1, 'old@example.com',
    'http://127.0.0.1:1/v1/reset-password?ticket=)" +
                        ticket + R"(&redirectTo=http://localhost:9/');
PRAGMA user_version = 1;)")
                 .isNull());
        QVERIFY(backend->start());
        QCOMPARE(http.get(url("/reset-password?ticket=" + ticket)).status, 400);
        QVERIFY(
            backend->cli("outbox").out.contains("?ticket=hidden&redirectTo=http://localhost:9/"));
        const QString access =
            signIn("old secret", "old@example.com").value("accessToken").toString();
        QCOMPARE(http.get(url("/get_dashboard_rcc?user_id=old-id"), access).body,
                 QByteArray("qres-v1"));
        QCOMPARE(http.post(url("/clear_rcc_update"), "{}", access).status, 200);
        QCOMPARE(updateFlag(access), QJsonValue(false));
        QVERIFY(backend->publish("old@example.com", "qres-v2"));
        QCOMPARE(updateFlag(access), QJsonValue(true));
        QCOMPARE(QFile::permissions(backend->dbPath()) & (QFile::ReadOther | QFile::ReadGroup),
                 QFile::Permissions());
    }

    // The second schema version had no signatures: its bundle is still served, unsigned, and
    // signed publications work once it is upgraded.
    void secondSchemaVersionIsUpgraded()
    {
        QVERIFY(backend->publish(kEmail, "qres-v2"));
        QVERIFY(!runSql(backend->dbPath(),
                        "ALTER TABLE bundles DROP COLUMN signature; PRAGMA user_version = 2;")
                     .isNull());
        QVERIFY(backend->start());
        const QString bundleUrl = url("/get_dashboard_rcc?user_id=" + userId);
        const QString access = signIn().value("accessToken").toString();
        const HttpReply old = http.get(bundleUrl, access);
        QCOMPARE(old.body, QByteArray("qres-v2"));
        QVERIFY(!old.headers.contains("x-bundle-signature"));
        QVERIFY(!backend->createSigningKey().isEmpty());
        QVERIFY(backend->publish(kEmail, "qres-v3",
                                 {"--signing-key", backend->filePath("signing.pem")}));
        QVERIFY(!servedSignature(http.get(bundleUrl, access)).isEmpty());
    }

    void operatorErrors_data()
    {
        // Run in the backend's directory, which holds its database.
        QTest::addColumn<QStringList>("args");
        QTest::addColumn<int>("exitCode");
        QTest::addColumn<QByteArray>("message");
        const QString db = LocalBackend::kDatabaseName;
        const auto row = [](const char *name, const QStringList &args, int exitCode,
                            const char *message) {
            QTest::newRow(name) << args << exitCode << QByteArray(message);
        };
        row("e-mail taken in another case",
            {"create-user", "--db", db, "--email", "ADA@example.com"}, 1, "already exists");
        row("id that escapes a directory",
            {"create-user", "--db", db, "--email", "eve@example.com", "--password", "x", "--id",
             "../../eve"},
            2, "--id");
        row("empty bundle file",
            {"publish-bundle", "--db", db, "--email", "ada@example.com", "--file", "/dev/null"}, 1,
            "is empty");
        row("no such database", {"show-user", "--db", "nope/none.db", "--email", "ada@example.com"},
            1, "cannot open database");
        row("password on the command line",
            {"create-user", "--db", db, "--email", "eve@example.com", "--password", "x"}, 2,
            "--password-file");
        row("empty password", {"set-password", "--db", db, "--email", "ada@example.com"}, 2,
            "password is empty");
        row("bundle over the size limit",
            {"publish-bundle", "--db", db, "--email", "ada@example.com", "--file", "/dev/zero"}, 1,
            "larger than");
        row("signing key that is not a key",
            {"publish-bundle", "--db", db, "--email", "ada@example.com", "--file", db,
             "--signing-key", db},
            1, "not an unencrypted Ed25519 private key");
        row("no signing key file", {"sign-bundle", "--signing-key", "none.pem", "--file", db}, 1,
            "cannot read signing key");
        row("public address with a query",
            {"serve", "--db", db, "--public-url", "http://a.example/?x=1"}, 2, "--public-url");
    }

    void operatorErrors()
    {
        QFETCH(QStringList, args);
        QFETCH(int, exitCode);
        QFETCH(QByteArray, message);
        const ToolResult r = backend->run(args);
        QCOMPARE(r.exitCode, exitCode);
        QVERIFY2(r.err.contains(message), r.err);
        // The account is untouched by the failed command.
        QVERIFY(backend->cli("show-user", {"--email", kEmail}).out.contains(userId.toUtf8()));
    }
};

QTEST_GUILESS_MAIN(TestLocalBackend)
#include "tst_local_backend.moc"
