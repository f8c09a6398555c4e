#pragma once

// A certificate authority of the test's own, made with the openssl program
// at test time, and a server certificate for 127.0.0.1 signed by it. The
// authority is trusted by the test process only (`trustOnlyThisAuthority`),
// in place of the system's: a client that still verifies certificates the
// normal way then talks HTTPS (or WSS) to a stand-in on loopback.

#include <QFile>
#include <QHostAddress>
#include <QList>
#include <QProcess>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QSslKey>
#include <QSslSocket>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

class TestPki
{
public:
    // Makes the authority and the server certificate; false (with the
    // reason) when openssl is missing or fails.
    bool create(QString *why = nullptr)
    {
        auto fail = [why](const QString &reason) {
            if (why)
                *why = reason;
            return false;
        };
        if (!m_dir.isValid())
            return fail(QStringLiteral("no temporary folder"));
        if (!writeFile(QStringLiteral("server.ext"),
                       "basicConstraints=CA:FALSE\nkeyUsage=digitalSignature\nextendedKeyUsage=serverAuth\n"
                       "subjectAltName=IP:127.0.0.1,IP:::1\n"))
            return fail(QStringLiteral("cannot write server.ext"));
        if (!openssl({"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
                      "ca.key", "-out", "ca.crt", "-days", "2", "-subj", "/CN=Tavrel Test CA", "-addext",
                      "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign,cRLSign"}) ||
            !openssl({"req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
                      "server.key", "-out", "server.csr", "-subj", "/CN=127.0.0.1"}) ||
            !openssl({"x509", "-req", "-in", "server.csr", "-CA", "ca.crt", "-CAkey", "ca.key", "-CAcreateserial",
                      "-out", "server.crt", "-days", "2", "-extfile", "server.ext"}))
            return fail(QStringLiteral("openssl failed"));

        m_authority = QSslCertificate::fromPath(caPath());
        const QList<QSslCertificate> server = QSslCertificate::fromPath(m_dir.filePath(QStringLiteral("server.crt")));
        QFile keyFile(m_dir.filePath(QStringLiteral("server.key")));
        if (m_authority.size() != 1 || server.size() != 1 || !keyFile.open(QIODevice::ReadOnly))
            return fail(QStringLiteral("cannot read what openssl wrote"));
        m_serverCertificate = server.first();
        m_serverKey = QSslKey(&keyFile, QSsl::Ec);
        if (m_serverKey.isNull())
            return fail(QStringLiteral("cannot read the server key"));
        return true;
    }

    QString caPath() const { return m_dir.filePath(QStringLiteral("ca.crt")); }
    QList<QSslCertificate> authority() const { return m_authority; }

    // What a TLS server on 127.0.0.1 presents; clients are not asked for a certificate.
    QSslConfiguration serverConfiguration() const
    {
        QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
        tls.setLocalCertificate(m_serverCertificate);
        tls.setPrivateKey(m_serverKey);
        tls.setPeerVerifyMode(QSslSocket::VerifyNone);
        return tls;
    }

    // Every client of this process trusts the test authority and nothing else.
    void trustOnlyThisAuthority() const
    {
        QSslConfiguration trust = QSslConfiguration::defaultConfiguration();
        trust.setCaCertificates(m_authority);
        QSslConfiguration::setDefaultConfiguration(trust);
    }

private:
    bool writeFile(const QString &name, const QByteArray &data)
    {
        QFile file(m_dir.filePath(name));
        return file.open(QIODevice::WriteOnly) && file.write(data) == data.size();
    }
    bool openssl(const QStringList &args)
    {
        QProcess process;
        process.setWorkingDirectory(m_dir.path());
        process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        process.start(QStringLiteral("openssl"), args);
        return process.waitForFinished(30000) && process.exitStatus() == QProcess::NormalExit &&
               process.exitCode() == 0;
    }

    QTemporaryDir m_dir;
    QList<QSslCertificate> m_authority;
    QSslCertificate m_serverCertificate;
    QSslKey m_serverKey;
};
