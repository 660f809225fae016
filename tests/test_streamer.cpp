// The streamer against a real nginx RTMP server on 127.0.0.1 (started and
// stopped by this test), read back with FFmpeg's tools: what arrives and
// with which parameters, a stream that is real from its first second,
// starvation and overflow, every connection fault, the stream key kept out
// of the log, and certificate checks on rtmps://. Program pictures of the
// stream's own size take the streamer's own conversion, others FFmpeg's:
// both are read back.

// QtTest first: the OBS headers' SIMD shim must come after the compiler's intrinsics.
#include <QtTest>

#include "test_support.h"
#include "zk_streamer.h"

#include <QTemporaryDir>

#include <csignal>

#include <unistd.h>

using namespace TestSupport;

namespace {

const QString kTrustedCa = QStringLiteral("/usr/local/share/ca-certificates/zerka-test-ca.crt");

// A small still (RGB, scaled and converted on the way), or a decoded
// picture of the stream's own size and format (encoded as it is).
Picture picture(const QColor &color, bool streamSize = false)
{
    QImage image = streamSize ? QImage(1920, 1080, QImage::Format_RGB32) : QImage(640, 360, QImage::Format_ARGB32);
    image.fill(color);
    return streamSize ? decodedPicture(image) : Picture::fromImage(image);
}
const QColor kStill(40, 90, 200);

} // namespace

class TestStreamer : public QObject {
    Q_OBJECT

private:
    QString recorded(const QString &key) const { return m_server->dir() + "/rec/" + key + ".flv"; }
    QString url(const QString &key, bool tls = false) const { return m_server->url(key, tls); }
    // Feeds pictures (30 a second) and audio for `ms` milliseconds:
    // changing colours, noise, or one picture throughout.
    enum class Pictures { Colours, Noise, Still };
    void feed(ZKStreamer &streamer, int ms, Pictures pictures = Pictures::Colours);
    // The colour at the centre of every picture the server recorded.
    QVector<QColor> centreColours(const QString &file) { return pixelsOf(file, "crop=2:2:959:539,scale=1:1"); }
    // Waits until the streamer reports it is streaming.
    bool waitStreaming(const Collector &states, int ms = 10000);

    std::unique_ptr<Server> m_server;
    QTemporaryDir m_dir;
    int m_logStart = 0;

private slots:
    void initTestCase();
    void cleanupTestCase();
    void streamArrivesAsSpecified();
    void inputLimitsAndStaleInput();
    void reconnectsAfterConnectionFaults_data();
    void reconnectsAfterConnectionFaults();
    void certificatesAreChecked();
    void streamKeyNeverLogged();
};

void TestStreamer::initTestCase()
{
    HostLog::instance().install(QString());
    m_logStart = logMark();
    m_server = std::make_unique<Server>(QStringLiteral(ZK_TESTS_DIR "/rtmp-server"), m_dir.path());
    QVERIFY(m_server->up());
}

void TestStreamer::cleanupTestCase()
{
    m_server.reset();
    // Never leave the test authority trusted, whatever happened above.
    if (QFile::remove(kTrustedCa))
        run("update-ca-certificates", {"--fresh"});
}

void TestStreamer::feed(ZKStreamer &streamer, int ms, Pictures pictures)
{
    QElapsedTimer timer;
    timer.start();
    qint64 sample = 0;
    int n = 0;
    const Picture still = picture(kStill, true); // one picture, as a paused program sends
    for (qint64 nextPicture = 0, nextAudio = 0; timer.elapsed() < ms; QTest::qWait(2)) {
        if (timer.elapsed() >= nextPicture) {
            streamer.pushFrame(pictures == Pictures::Noise  ? noisePicture(n)
                               : pictures == Pictures::Still ? still
                                                             : picture(QColor::fromHsv((n * 7) % 360, 200, 220)));
            ++n;
            nextPicture += 33;
        }
        if (timer.elapsed() >= nextAudio) {
            streamer.pushAudio(tone(sample, 960)); // 20 ms
            sample += 960;
            nextAudio += 20;
        }
    }
}

bool TestStreamer::waitStreaming(const Collector &states, int ms)
{
    return QTest::qWaitFor([&states] { return states.contains("推流中"); }, ms);
}

void TestStreamer::streamArrivesAsSpecified()
{
    // A still on program sends one picture, before the connection is up:
    // the newest of what arrived while connecting is what the stream
    // shows, repeated while nothing new comes; then pictures and sound in
    // real time; at the end a lane with no picture yet goes on air: black.
    m_server->command("stop");
    ZKStreamer streamer;
    Collector states(&streamer, &ZKStreamer::stateChanged);
    Collector stats(&streamer, &ZKStreamer::statsUpdated);
    const int before = logMark();
    streamer.start(url("shape"), 4000);
    QVERIFY(streamer.isStreaming());
    streamer.pushFrame(picture(Qt::red));
    streamer.pushFrame(picture(Qt::blue));
    QTRY_VERIFY_WITH_TIMEOUT(states.size() >= 2, 5000); // a failed attempt
    m_server->command("start");
    QVERIFY(waitStreaming(states));
    QElapsedTimer streamed;
    streamed.start();
    QTest::qWait(1500);
    feed(streamer, 4500, Pictures::Still); // no scene cuts: key frames come by the interval alone
    QVERIFY(stats.size() >= 2); // the first rate once two seconds of stream time have passed
    // Two pictures shown in one millisecond (a lane catching up): the
    // newer is what the stream holds.
    const qint64 shown = ShowClock::nowNs();
    streamer.pushFrame(picture(Qt::green), shown);
    streamer.pushFrame(picture(Qt::magenta), shown);
    QTest::qWait(500);
    streamer.clearPicture();
    QTest::qWait(1000);
    const double seconds = streamed.elapsed() / 1000.0;
    streamer.stop();
    QVERIFY(!streamer.isStreaming());
    QTRY_COMPARE(states.last().toString(), QStringLiteral("已停止"));
    QCOMPARE(states.strings().first() + states.strings().at(states.size() - 2), QStringLiteral("连接中…推流中"));
    QTRY_COMPARE(stats.last().toInt(), 0);
    for (const char *line : {"[ZKStreamer] 视频编码器: libx264", "[ZKStreamer] RTMP 已连接", "[ZKStreamer] 推流线程退出(丢帧 0)"})
        QVERIFY2(logTexts(before).contains(line), line);
    const QVector<QColor> colours = centreColours(recorded("shape"));
    QVERIFY(colours.size() >= 180);
    QVERIFY2(colours.first().blue() > 150 && colours.first().red() < 80, qPrintable(colours.first().name()));
    QVERIFY(colours[20].blue() > 150); // repeated while starved
    qsizetype held = colours.size() - 1; // the last picture before black
    while (held > 0 && qGray(colours[held].rgb()) < 20)
        --held;
    QVERIFY2(colours[held].red() > 150 && colours[held].blue() > 150 && colours[held].green() < 80,
             qPrintable(colours[held].name()));
    const QColor still = colours.value(held - 20); // black, not a crash, if the stream were short
    QVERIFY2(qAbs(still.red() - kStill.red()) + qAbs(still.green() - kStill.green()) + qAbs(still.blue() - kStill.blue()) < 8,
             qPrintable(still.name()));
    QVERIFY(qGray(colours.last().rgb()) < 20);

    QString streams;
    run("ffprobe", {"-v", "error", "-show_entries", "stream=codec_name,width,height,sample_rate,channels", "-of",
                    "compact=p=0:nk=1", recorded("shape")},
        &streams);
    QCOMPARE(streams.trimmed().split('\n'), (QStringList{"h264|1920|1080", "aac|48000|2"}));
    // Timestamps rise per stream, from the start, without a hole (silence
    // until program has sound); a key frame every 60 pictures; the stream
    // lasts as long as it ran.
    QString packets;
    run("ffprobe", {"-v", "error", "-show_entries", "packet=codec_type,pts_time,flags", "-of", "csv=p=0", recorded("shape")},
        &packets);
    QHash<QString, QVector<double>> times; // per stream
    QVector<int> keys; // the key pictures' numbers
    double worstGap = 0;
    for (const QString &line : packets.split('\n', Qt::SkipEmptyParts)) {
        const QStringList fields = line.split(',');
        QVector<double> &stream = times[fields[0]];
        const double pts = fields.value(1).toDouble();
        QVERIFY2(stream.isEmpty() || pts > stream.last(), qPrintable(line));
        worstGap = stream.isEmpty() ? worstGap : qMax(worstGap, pts - stream.last());
        if (fields.value(2).startsWith('K') && fields[0] == "video")
            keys << int(stream.size());
        stream << pts;
    }
    const double firstAudio = times["audio"].value(0, -1), firstVideo = times["video"].value(0, -1);
    const double end = qMax(times["audio"].value(times["audio"].size() - 1), times["video"].value(times["video"].size() - 1));
    QVERIFY2(firstAudio >= 0 && firstAudio < 0.03 && firstVideo >= 0 && firstVideo < 0.1,
             qPrintable(QString("first sound at %1 s, first picture at %2 s").arg(firstAudio).arg(firstVideo)));
    QVERIFY2(worstGap < 0.05, qPrintable(QString::number(worstGap)));
    QVERIFY2(keys.size() >= 2 && keys[0] == 0 && keys[1] == 60, qPrintable(QString::number(keys.value(1))));
    QVERIFY2(qAbs(end - seconds) < 0.8, qPrintable(QString("%1 s recorded, %2 s streamed").arg(end).arg(seconds)));
    // The reported rate matches what the server received.
    const double receivedKbps = QFileInfo(recorded("shape")).size() * 8 / 1000.0 / seconds;
    double reported = 0;
    for (int i = 0; i + 1 < stats.size(); ++i)
        reported += stats.at(i).toInt();
    reported /= qMax(1, stats.size() - 1);
    QVERIFY2(reported > receivedKbps * 0.6 && reported < receivedKbps * 1.5,
             qPrintable(QString("reported %1 received %2").arg(reported).arg(receivedKbps)));
}

void TestStreamer::inputLimitsAndStaleInput()
{
    ZKStreamer streamer;
    streamer.pushFrame(picture(Qt::red)); // before start: nothing, and not kept for later
    streamer.pushAudio(QByteArray(4096, '\1'));

    // Nobody listens yet: the worker keeps trying while input piles up.
    m_server->command("stop");
    Collector states(&streamer, &ZKStreamer::stateChanged);
    const int before = logMark();
    streamer.start(url("limits"), 2000);
    for (int i = 0; i < 9; ++i)
        streamer.pushFrame(picture(Qt::green));
    streamer.pushFrame(Picture()); // a null picture: nothing
    streamer.pushAudio(QByteArray());
    streamer.pushAudio(QByteArray(500000, '\2'));
    // When the server comes up, the sound that piled up is dropped (it
    // would otherwise show as a backlog to cut).
    m_server->command("start");
    QVERIFY(waitStreaming(states));
    QTest::qWait(300);
    QCOMPARE(countLog("[ZKStreamer] 音频积压", before), 0);
    // A whole second of sound that should have been heard by now is a
    // backlog: what is past is cut.
    streamer.pushAudio(QByteArray(192000, '\1'), ShowClock::nowNs() - 1000000000);
    QTRY_VERIFY_WITH_TIMEOUT(countLog("[ZKStreamer] 音频积压,丢弃 ", before) > 0, 3000);
    const QVector<LogLine> lines = logLines(before);
    const LogLine line = *std::find_if(lines.begin(), lines.end(), [](const LogLine &l) { return l.text.contains("音频积压"); });
    const int cut = line.text.section(' ', 2, 2).toInt();
    QVERIFY2(line.level == LOG_WARNING && cut > 150000 && cut % 4 == 0, qPrintable(line.text));
    streamer.stop();
    QVERIFY(logTexts(before).contains("[ZKStreamer] 推流线程退出(丢帧 1)")); // eight kept, the ninth dropped
    streamer.pushFrame(picture(Qt::red)); // after stop: nothing
}

void TestStreamer::reconnectsAfterConnectionFaults_data()
{
    QTest::addColumn<bool>("freeze");
    QTest::newRow("server stopped and started again") << false;
    QTest::newRow("server frozen (writes time out)") << true;
}

void TestStreamer::reconnectsAfterConnectionFaults()
{
    QFETCH(bool, freeze);
    ZKStreamer streamer;
    Collector states(&streamer, &ZKStreamer::stateChanged);
    Collector stats(&streamer, &ZKStreamer::statsUpdated);
    streamer.start(url(freeze ? "frozen" : "restart"), freeze ? 20000 : 2000);
    QVERIFY(waitStreaming(states));
    feed(streamer, 1000);
    const pid_t worker = pid_t(m_server->output("worker").toInt());
    if (freeze)
        kill(worker, SIGSTOP); // the socket buffers fill, a write blocks, the 5 s limit ends it
    else
        m_server->command("stop");
    QElapsedTimer broken;
    broken.start();
    while (!states.contains("已断开,重连中…") && broken.elapsed() < 30000)
        feed(streamer, 100, freeze ? Pictures::Noise : Pictures::Colours);
    if (freeze)
        kill(worker, SIGCONT);
    else
        m_server->command("start");
    QVERIFY(states.contains("已断开,重连中…"));
    QTRY_COMPARE(stats.last().toInt(), 0);
    while (states.strings().count("推流中") < 2 && broken.elapsed() < 40000)
        feed(streamer, 100);
    // Its health counts the reconnection, and the pictures it dropped are
    // the ones its exit reports.
    const ZKStreamer::Health health = streamer.health();
    QCOMPARE(health.reconnects, 1);
    QVERIFY(health.liveMs >= broken.elapsed());
    const int mark = logMark();
    streamer.stop();
    QVERIFY(logTexts(mark).contains(QString("[ZKStreamer] 推流线程退出(丢帧 %1)").arg(health.droppedPictures)));
    QCOMPARE(streamer.health().liveMs, 0);
    const QStringList seen = states.strings();
    QCOMPARE(seen.count("推流中"), 2);
    QCOMPARE(seen.count("连接中…"), 1); // only at the start
    QCOMPARE(seen.at(seen.indexOf("已断开,重连中…") - 1), QStringLiteral("推流中"));
}

void TestStreamer::certificatesAreChecked()
{
    auto refused = [this](const QString &url) {
        ZKStreamer streamer;
        Collector states(&streamer, &ZKStreamer::stateChanged);
        streamer.start(url, 2000);
        const bool answered = QTest::qWaitFor([&states] { return states.size() >= 2; }, 15000);
        streamer.stop();
        if (!answered)
            return false;
        const QString state = states.strings().value(1);
        return state.startsWith("连接失败,2 秒后重试: 连接 RTMP 服务器失败: ") ||
               state.startsWith("连接失败,2 秒后重试: RTMP 握手失败: ");
    };
    QVERIFY(refused(url("plain").replace("rtmp:", "rtmps:"))); // no TLS there
    // An authority the system does not trust: the TLS front is an impostor.
    QVERIFY(refused(url("untrusted", true)));
    QTest::qWait(300);
    QVERIFY2(!QFileInfo::exists(recorded("untrusted")), "the impostor received the stream key");
    if (geteuid() != 0)
        QSKIP("trusting a test authority needs root");
    // The same front once its authority is trusted (for this test only).
    QVERIFY(QFile::copy(m_server->dir() + "/ca.pem", kTrustedCa));
    QCOMPARE(run("update-ca-certificates", {}), 0);
    ZKStreamer streamer;
    Collector states(&streamer, &ZKStreamer::stateChanged);
    streamer.start(url("trusted", true), 2000);
    const bool up = waitStreaming(states);
    if (up)
        feed(streamer, 1500);
    streamer.stop();
    QFile::remove(kTrustedCa);
    QCOMPARE(run("update-ca-certificates", {"--fresh"}), 0);
    QVERIFY2(up, qPrintable(states.strings().join(" | ")));
    QVERIFY(QFileInfo(recorded("trusted")).size() > 10000);
}

void TestStreamer::streamKeyNeverLogged()
{
    const std::pair<QString, QString> masked[] = {
            {"rtmp://a.example:1935/app/sub/KEY?token=x", "rtmp://a.example:1935/app/sub/****?****"},
            {"rtmp://a.example/live/KEY/", "rtmp://a.example/live/****/"},
            {"rtmps://user:PASS@a.example/live/KEY", "rtmps://user:****@a.example/live/****"},
            {"rtmps://a.example/live", "rtmps://a.example/live"}, // the application only
            {"rtmp://a.example/", "rtmp://a.example/"},
            {"rtmp://a.example/live/?k=1", "rtmp://a.example/live/?****"}};
    for (const auto &[url, logged] : masked)
        QCOMPARE(ZKStreamer::maskedUrl(url), logged);
    // Over every stream of this test: the keys never reached the log.
    for (const QString &line : logTexts(m_logStart)) {
        for (const char *key : {"shape", "limits", "restart", "frozen", "untrusted", "trusted"})
            QVERIFY2(!line.contains(QLatin1String("/live/") + key), qPrintable(line));
    }
    QVERIFY(!logTexts(m_logStart).filter(ZKStreamer::maskedUrl(url("x")).prepend("[ZKStreamer] 启动推流: ") + " @ ").isEmpty());
}

QTEST_GUILESS_MAIN(TestStreamer)
#include "test_streamer.moc"
