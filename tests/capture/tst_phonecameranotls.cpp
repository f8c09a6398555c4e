// The phone camera in a process whose TLS back end cannot serve (Qt's
// "cert-only" back end, chosen before any TLS use): it refuses to start with
// a clear status and creates nothing.

#include "capture/phonecamera.h"
#include "tests/capture/phonecameratestkit.h"

#include <QSslSocket>
#include <QtTest>

class TestPhoneCameraNoTls : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase()
    {
        QVERIFY(QSslSocket::setActiveBackend(QStringLiteral("cert-only")));
        QVERIFY(!QSslSocket::supportsSsl());
        m_folders.renew();
    }

    void startRefusesWithoutTls()
    {
        PhoneCamera phone;
        phone.setHttpsPort(phonetest::freePortPair());
        QSignalSpy state(&phone, &PhoneCamera::stateChanged);
        QVERIFY(!phone.start());
        QCOMPARE(phone.status(), QStringLiteral("TLS unavailable in this Qt build"));
        QCOMPARE(phone.state(), PhoneCamera::State::NoTls);
        QCOMPARE(state.size(), 1);
        QVERIFY(!phone.listening());
        QVERIFY(phone.pairUrl().isEmpty());
        QCOMPARE(phone.listeningLoopbackPort(), quint16(0));
        QVERIFY(!QFile::exists(m_folders.archivePath()));
        QVERIFY(!QFile::exists(m_folders.passPhrasePath()));
    }

private:
    phonetest::DataFolders m_folders;
};

QTEST_MAIN(TestPhoneCameraNoTls)
#include "tst_phonecameranotls.moc"
