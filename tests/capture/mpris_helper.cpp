// A stand-in MPRIS media player on the session bus, for what no real player
// does on demand: art at odd addresses, a failing GetAll, a frozen player.
//
//   mpris_helper --name NAME [--status Playing|Paused|Stopped] [--title T]
//                [--artist A]... [--length-us N] [--position-us N]
//                [--art-url URL] [--desktop-entry E]
//
// Owns org.mpris.MediaPlayer2.NAME and answers Get and GetAll of
// org.mpris.MediaPlayer2 and org.mpris.MediaPlayer2.Player at
// /org/mpris/MediaPlayer2, and the Play, Pause and PlayPause methods.
// Prints "ready" once the name is owned. Commands on standard input, one a
// line: "set status|title|artist|art-url|length-us|position-us VALUE",
// "set title-chars N" (a title of N characters), "set artist-count N" (N
// artists),
// "fail-getall N" (the next N GetAll calls answer with an error), "fail-get N"
// (the same for Get), "count" (answers "ok G F": GetAll calls answered so
// far, Get calls failed so far), "quit".

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusVariant>
#include <QDBusVirtualObject>
#include <QSocketNotifier>

#include <unistd.h>

#include <cstdio>

namespace {

// Parses the command line into one PlayerState, then serves it on the session bus through
// StandInPlayer while a standard-input notifier changes the same state between calls. Everything
// runs on the one event-loop thread, so the bus handler and the command reader take turns on the
// shared state without locking. The object path is registered before the name is claimed, and
// "ready" is printed only after both succeed.
const QString kRoot = QStringLiteral("org.mpris.MediaPlayer2");
const QString kPlayer = QStringLiteral("org.mpris.MediaPlayer2.Player");
const QString kProperties = QStringLiteral("org.freedesktop.DBus.Properties");

// fail* fields are countdowns of errors still to give; getAllCalls counts every GetAll, failed or
// not, while getFailures counts only failed Gets.
struct PlayerState
{
    QString name;
    QString status = QStringLiteral("Playing");
    QString title;
    QStringList artists;
    QString artUrl;
    QString desktopEntry;
    qlonglong lengthUs = 0;
    qlonglong positionUs = 0;
    int failGetAll = 0;
    int failGet = 0;
    int getAllCalls = 0;
    int getFailures = 0;
};

class StandInPlayer : public QDBusVirtualObject
{
public:
    // Keeps a reference: the state must outlive the player, which main ensures by declaring the
    // state first on the same stack.
    explicit StandInPlayer(PlayerState &state) : m_state(state) {}

    QString introspect(const QString &) const override { return {}; }

    bool handleMessage(const QDBusMessage &message, const QDBusConnection &connection) override
    {
        const QString member = message.member();
        // The call is counted before the failure check. For example, after "fail-getall 2", three
        // GetAll calls give two errors and one reply, and "count" reports G = 3.
        if (message.interface() == kProperties && member == QLatin1String("GetAll")) {
            ++m_state.getAllCalls;
            if (m_state.failGetAll > 0) {
                --m_state.failGetAll;
                connection.send(message.createErrorReply(QDBusError::Failed, QStringLiteral("stand-in failure")));
                return true;
            }
            // An unknown interface gets an empty map as its reply, not an error, because
            // properties() returns {} for it.
            const QString interface = message.arguments().value(0).toString();
            connection.send(message.createReply(QVariant::fromValue(properties(interface))));
            return true;
        }
        if (message.interface() == kProperties && member == QLatin1String("Get")) {
            if (m_state.failGet > 0) {
                --m_state.failGet;
                ++m_state.getFailures;
                connection.send(message.createErrorReply(QDBusError::Failed, QStringLiteral("stand-in failure")));
                return true;
            }
            // For an unknown interface the map is empty, so every key misses and the caller gets
            // InvalidArgs.
            const QVariantMap all = properties(message.arguments().value(0).toString());
            const QString key = message.arguments().value(1).toString();
            if (!all.contains(key)) {
                connection.send(message.createErrorReply(QDBusError::InvalidArgs, QStringLiteral("no such property")));
                return true;
            }
            // Get's reply is a variant holding the value, hence the QDBusVariant wrapper.
            connection.send(message.createReply(QVariant::fromValue(QDBusVariant(all.value(key)))));
            return true;
        }
        // A call without an interface name is taken as a Player call; an unknown member returns
        // false so the bus library answers it instead.
        if (message.interface() == kPlayer || message.interface().isEmpty()) {
            if (member == QLatin1String("Pause"))
                m_state.status = QStringLiteral("Paused");
            else if (member == QLatin1String("Play"))
                m_state.status = QStringLiteral("Playing");
            else if (member == QLatin1String("PlayPause"))
                m_state.status =
                    m_state.status == QLatin1String("Playing") ? QStringLiteral("Paused") : QStringLiteral("Playing");
            else
                return false;
            connection.send(message.createReply());
            return true;
        }
        return false;
    }

private:
    QVariantMap properties(const QString &interface) const
    {
        // Identity is always sent; DesktopEntry only once it is non-empty.
        if (interface == kRoot) {
            QVariantMap root{{QStringLiteral("Identity"), m_state.name}};
            if (!m_state.desktopEntry.isEmpty())
                root.insert(QStringLiteral("DesktopEntry"), m_state.desktopEntry);
            return root;
        }
        if (interface != kPlayer)
            return {};
        // The track id is always present; title, artists, length and art appear only when set, so
        // a length of 0 leaves mpris:length out.
        QVariantMap metadata{{QStringLiteral("mpris:trackid"),
                              QVariant::fromValue(QDBusObjectPath(QStringLiteral("/org/tavrel/track/1")))}};
        if (!m_state.title.isEmpty())
            metadata.insert(QStringLiteral("xesam:title"), m_state.title);
        if (!m_state.artists.isEmpty())
            metadata.insert(QStringLiteral("xesam:artist"), m_state.artists);
        if (m_state.lengthUs > 0)
            metadata.insert(QStringLiteral("mpris:length"), m_state.lengthUs);
        if (!m_state.artUrl.isEmpty())
            metadata.insert(QStringLiteral("mpris:artUrl"), m_state.artUrl);
        // Status and Position are always sent, even when Position is 0.
        return {{QStringLiteral("PlaybackStatus"), m_state.status},
                {QStringLiteral("Metadata"), metadata},
                {QStringLiteral("Position"), m_state.positionUs}};
    }

    PlayerState &m_state;
};

// Used both for the command line and for "set" lines; a key it does not know is dropped without a
// word.
void applySetting(PlayerState &state, const QString &key, const QString &value)
{
    // "artist" replaces the list with one name, or empties it for an empty value. "title-chars"
    // and "artist-count" read non-numbers as 0, which gives an empty title or no artists.
    if (key == QLatin1String("status"))
        state.status = value;
    else if (key == QLatin1String("title"))
        state.title = value;
    else if (key == QLatin1String("artist"))
        state.artists = value.isEmpty() ? QStringList() : QStringList{value};
    else if (key == QLatin1String("art-url"))
        state.artUrl = value;
    else if (key == QLatin1String("desktop-entry"))
        state.desktopEntry = value;
    else if (key == QLatin1String("length-us"))
        state.lengthUs = value.toLongLong();
    else if (key == QLatin1String("position-us"))
        state.positionUs = value.toLongLong();
    else if (key == QLatin1String("title-chars"))
        state.title = QString(value.toInt(), u'T');
    else if (key == QLatin1String("artist-count")) {
        state.artists.clear();
        for (int i = 0; i < value.toInt(); ++i)
            state.artists << QStringLiteral("Artist %1").arg(i);
    }
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    PlayerState state;
    const QStringList args = app.arguments();
    // Arguments are read in pairs, so a trailing argument with no value is ignored. The first two
    // characters are cut off without checking that they are "--". A repeated --artist appends,
    // unlike "set artist", which replaces.
    for (int i = 1; i + 1 < args.size(); i += 2) {
        const QString key = args.at(i).mid(2);
        if (key == QLatin1String("name"))
            state.name = args.at(i + 1);
        else if (key == QLatin1String("artist"))
            state.artists << args.at(i + 1);
        else
            applySetting(state, key, args.at(i + 1));
    }
    // Exit code 2 means bad usage; 1 means the bus refused the object or the name.
    if (state.name.isEmpty()) {
        std::fprintf(stderr, "usage: mpris_helper --name NAME [--status S] [--title T] [--artist A]...\n");
        return 2;
    }

    QDBusConnection bus = QDBusConnection::sessionBus();
    StandInPlayer player(state);
    // The object is in place before the name is owned, so a client that sees the name appear finds
    // the path already answering.
    if (!bus.registerVirtualObject(QStringLiteral("/org/mpris/MediaPlayer2"), &player) ||
        !bus.registerService(kRoot + u'.' + state.name)) {
        std::fprintf(stderr, "mpris_helper: cannot own the name: %s\n", qPrintable(bus.lastError().message()));
        return 1;
    }

    QSocketNotifier input(STDIN_FILENO, QSocketNotifier::Read);
    QByteArray pending;
    // A read may end mid-line; the remainder waits in pending until its newline arrives.
    QObject::connect(&input, &QSocketNotifier::activated, &app, [&] {
        char chunk[4096];
        const ssize_t n = ::read(STDIN_FILENO, chunk, sizeof chunk);
        // End of input or a read error ends the helper.
        if (n <= 0) {
            app.quit(); // the test ended or closed our input
            return;
        }
        pending.append(chunk, qsizetype(n));
        qsizetype end;
        while ((end = pending.indexOf('\n')) >= 0) {
            const QString line = QString::fromUtf8(pending.left(end)).trimmed();
            pending.remove(0, end + 1);
            // Words are split on single spaces; "set" joins the rest back, so "set title A B"
            // gives the title "A B".
            const QStringList words = line.split(u' ');
            // "quit" still gets its "ok", since the reply below is printed for every line.
            if (line == QLatin1String("quit"))
                app.quit();
            else if (words.value(0) == QLatin1String("set") && words.size() >= 2)
                applySetting(state, words.at(1), words.mid(2).join(u' '));
            else if (words.value(0) == QLatin1String("fail-getall"))
                state.failGetAll = words.value(1).toInt();
            else if (words.value(0) == QLatin1String("fail-get"))
                state.failGet = words.value(1).toInt();
            // Every line is answered, including empty or unknown ones: "count" with the two
            // counters, all others with a plain "ok".
            if (words.value(0) == QLatin1String("count"))
                std::printf("ok %d %d\n", state.getAllCalls, state.getFailures);
            else
                std::printf("ok\n");
            // Flushed at once because standard output into a pipe is buffered and the test waits
            // for each answer.
            std::fflush(stdout);
        }
    });
    // Printed only after registration succeeded, so the test can start calling as soon as it reads
    // this line.
    std::printf("ready\n");
    std::fflush(stdout);
    return app.exec();
}
