#include "zk_streamer.h"

#include "stream_ctx.h"

#include <obs-module.h>

#include <QUrl>

#include <chrono>
#include <memory>

#include <netdb.h>

namespace {

using std::chrono::milliseconds;

constexpr size_t kMaxFrames = 8;
constexpr int kMaxAudioBytes = 2 * Pcm::kBytesPerSecond;
constexpr int kBlockSamples = 1024; // one AAC frame
constexpr int kBlockBytes = kBlockSamples * Pcm::kBytesPerFrame;
// Sound goes on the stream where its stamp puts it. Within this of where
// the sound before it ended it simply follows (the device's clock and the
// system's drift apart slowly, stamps jitter by a few ms); further ahead
// the gap is silence, further behind the part already past is cut.
constexpr qint64 kAlignSamples = 960; // 20 ms
// Cut sound worth a line in the log: a backlog, not drift.
constexpr qint64 kBacklogSamples = Pcm::kSampleRate * 2 / 5; // 0.4 s
// With no sound at all for this long the stream goes on in silence.
constexpr qint64 kSilenceLagSamples = 7200; // 150 ms
// Without a new picture the last one is sent again at about the stream's
// frame rate (30 fps): a source that stalls (a loop's restart, a seek, a
// paused or still program) never leaves a hole in the stream.
constexpr qint64 kRepeatMs = 40;
constexpr qint64 kFillMaxMs = 500;
constexpr qint64 kStatsWindowMs = 1000;
constexpr int kRetryMs = 2000;
// A healthy connection may take this long to close properly after a stop;
// FFmpeg's I/O asks the interrupt every 100 ms, so stop() stays under 300 ms.
constexpr qint64 kGoodbyeMs = 150;
// Lets a blocked worker see a stop within this long.
constexpr int kWaitStepMs = 20;

qint64 monotonicMs()
{
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

const QString kConnecting = QStringLiteral("连接中…");
const QString kStreaming = QStringLiteral("推流中");
const QString kRetry = QStringLiteral("连接失败,2 秒后重试: ");
const QString kDisconnected = QStringLiteral("已断开,重连中…");
const QString kStopped = QStringLiteral("已停止");

} // namespace

ZKStreamer::ZKStreamer(QObject *parent) : QObject(parent) {}

ZKStreamer::~ZKStreamer()
{
    stop();
}

QString ZKStreamer::maskedUrl(const QString &url)
{
    // scheme://user:PASS@host[:port]/app/KEY/?query -> scheme://user:****@host[:port]/app/****/?****
    QString masked = url;
    const int query = masked.indexOf('?');
    const QString tail = query >= 0 ? QStringLiteral("?****") : QString();
    if (query >= 0)
        masked.truncate(query);
    const int authority = masked.indexOf(QLatin1String("://"));
    const int hostStart = authority < 0 ? 0 : authority + 3;
    int pathStart = masked.indexOf('/', hostStart);
    const int at = masked.lastIndexOf('@', pathStart < 0 ? -1 : pathStart);
    const int colon = masked.indexOf(':', hostStart);
    if (at > hostStart && colon > hostStart && colon < at) {
        masked.replace(colon + 1, at - colon - 1, QStringLiteral("****"));
        pathStart = masked.indexOf('/', hostStart);
    }
    // The key is the last segment with text; the application stays.
    int end = masked.size();
    while (end > 0 && masked.at(end - 1) == '/')
        --end;
    const int lastSlash = masked.lastIndexOf('/', end - 1);
    if (pathStart >= 0 && lastSlash > pathStart && lastSlash + 1 < end)
        masked.replace(lastSlash + 1, end - lastSlash - 1, QStringLiteral("****"));
    return masked + tail;
}

void ZKStreamer::start(const QString &url, int kbps)
{
    stop();
    m_url = url;
    m_kbps = kbps;
    m_stopRequested = false;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_frames.clear();
        m_audio.clear();
        m_droppedFrames = 0;
        m_pictureCleared = false;
    }
    m_connections = 0;
    m_startedAtMs = monotonicMs();
    m_running = true;
    m_thread = std::thread(&ZKStreamer::workerLoop, this);
    blog(LOG_INFO, "[ZKStreamer] 启动推流: %s @ %dkbps", maskedUrl(url).toUtf8().constData(), kbps);
}

void ZKStreamer::stop()
{
    m_stopAtMs = monotonicMs();
    m_stopRequested = true;
    m_cv.notify_all();
    if (m_thread.joinable())
        m_thread.join();
    m_running = false;
    m_stopRequested = false;
    m_stopAtMs = -1;
    m_startedAtMs = -1;
}

ZKStreamer::Health ZKStreamer::health() const
{
    Health health;
    const qint64 startedAt = m_startedAtMs;
    health.liveMs = startedAt < 0 ? 0 : monotonicMs() - startedAt;
    health.reconnects = qMax(0, m_connections.load() - 1);
    std::lock_guard<std::mutex> lock(m_mutex);
    health.droppedPictures = m_droppedFrames;
    return health;
}

int ZKStreamer::interruptCallback(void *opaque)
{
    // FFmpeg asks this inside every blocking call of the worker's: a stop
    // ends a connection attempt or a stuck write at once; a healthy
    // connection gets a moment to send its closing messages.
    const auto *self = static_cast<const ZKStreamer *>(opaque);
    const qint64 stopAt = self->m_stopAtMs;
    if (stopAt < 0 || !self->m_stopRequested)
        return 0;
    return !self->m_closingHealthy || monotonicMs() - stopAt > kGoodbyeMs;
}

void ZKStreamer::pushFrame(const Picture &frame, qint64 shownNs)
{
    if (!m_running || frame.isNull())
        return;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_frames.size() >= kMaxFrames) {
            m_frames.pop_front();
            ++m_droppedFrames;
        }
        m_frames.push_back({frame, shownNs});
    }
    m_cv.notify_all();
}

void ZKStreamer::pushAudio(const QByteArray &pcm, qint64 playsAtNs)
{
    if (!m_running || pcm.size() < Pcm::kBytesPerFrame)
        return;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_audio.push_back({pcm.left(pcm.size() - pcm.size() % Pcm::kBytesPerFrame), playsAtNs});
        m_audioBytes += m_audio.back().pcm.size();
        // The oldest sound goes first; what is left of a block plays later.
        while (m_audioBytes > kMaxAudioBytes) {
            Sound &oldest = m_audio.front();
            const qsizetype cut = qMin<qsizetype>(oldest.pcm.size(), m_audioBytes - kMaxAudioBytes);
            oldest.pcm.remove(0, cut);
            oldest.playsAtNs += qint64(Pcm::seconds(cut) * 1e9);
            m_audioBytes -= cut;
            if (oldest.pcm.isEmpty())
                m_audio.pop_front();
        }
    }
    m_cv.notify_all();
}

void ZKStreamer::clearPicture()
{
    if (!m_running)
        return;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_frames.clear();
        m_pictureCleared = true;
    }
    m_cv.notify_all();
}

void ZKStreamer::sleepUnlessStopped(int ms)
{
    std::unique_lock<std::mutex> lock(m_mutex);
    m_cv.wait_for(lock, milliseconds(ms), [this] { return m_stopRequested.load(); });
}

bool ZKStreamer::waitForName()
{
    // FFmpeg's own name lookup cannot be interrupted and may hang for as
    // long as the system's resolver likes. Look the name up first on a
    // helper that owns all it touches, so a stop need not wait for it;
    // FFmpeg's lookup then finds the answer the resolver just gave.
    const QByteArray host = QUrl(m_url).host().toUtf8();
    if (host.isEmpty())
        return true;
    auto done = std::make_shared<std::atomic<bool>>(false);
    std::thread([host, done] {
        addrinfo hints{};
        hints.ai_socktype = SOCK_STREAM;
        addrinfo *result = nullptr;
        if (getaddrinfo(host.constData(), nullptr, &hints, &result) == 0)
            freeaddrinfo(result);
        *done = true;
    }).detach();
    while (!*done && !m_stopRequested)
        sleepUnlessStopped(kWaitStepMs);
    return !m_stopRequested;
}

void ZKStreamer::workerLoop()
{
    m_lastPicture = Picture();
    const AVIOInterruptCB interrupt{&ZKStreamer::interruptCallback, this};
    emit stateChanged(kConnecting);
    while (!m_stopRequested) {
        StreamCtx ctx;
        const QString error = waitForName() ? ctx.open(m_url, m_kbps, interrupt) : QString();
        if (m_stopRequested)
            break;
        if (!error.isEmpty()) {
            blog(LOG_WARNING, "[ZKStreamer] %s", error.toUtf8().constData());
            emit stateChanged(kRetry + error);
            sleepUnlessStopped(kRetryMs);
            continue;
        }
        ++m_connections;
        emit stateChanged(kStreaming);
        blog(LOG_INFO, "[ZKStreamer] RTMP 已连接");
        takeConnectingInput();
        Connection conn;
        conn.startNs = ShowClock::nowNs();
        while (!m_stopRequested && !conn.failed)
            stream(ctx, conn);
        if (conn.failed && !m_stopRequested) {
            blog(LOG_WARNING, "[ZKStreamer] 推流断开,2 秒后自动重连");
            emit stateChanged(kDisconnected);
            emit statsUpdated(0);
            ctx.closeAll();
            sleepUnlessStopped(kRetryMs);
            continue;
        }
        m_closingHealthy = !conn.failed;
        ctx.closeAll(); // the trailer and the closing messages
        m_closingHealthy = false;
    }
    qint64 dropped = 0;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        dropped = m_droppedFrames;
    }
    m_running = false;
    emit stateChanged(kStopped);
    emit statsUpdated(0);
    blog(LOG_INFO, "[ZKStreamer] 推流线程退出(丢帧 %lld)", static_cast<long long>(dropped));
}

void ZKStreamer::takeConnectingInput()
{
    // Sound that arrived while connecting is stale. Of the pictures only the
    // newest counts: a still or paused program sends no other, and it is
    // what the stream shows until the next one comes.
    std::lock_guard<std::mutex> lock(m_mutex);
    m_audio.clear();
    m_audioBytes = 0;
    if (m_pictureCleared)
        m_lastPicture = Picture();
    if (!m_frames.empty())
        m_lastPicture = m_frames.back().picture;
    m_frames.clear();
    m_pictureCleared = false;
}

void ZKStreamer::stream(StreamCtx &ctx, Connection &conn)
{
    const qint64 t = (ShowClock::nowNs() - conn.startNs) / 1000000;
    sendAudio(ctx, t, conn);
    sendPicture(ctx, t, conn);
    reportStats(ctx, t, conn);
    std::unique_lock<std::mutex> lock(m_mutex);
    m_cv.wait_for(lock, milliseconds(5));
}

void ZKStreamer::placeSound(const Sound &sound, Connection &conn)
{
    // Where its first sample belongs on the stream, against where the
    // sound placed so far ends.
    const qint64 at = (sound.playsAtNs - conn.startNs) * Pcm::kSampleRate / 1000000000;
    const qint64 end = conn.samplesSent + conn.line.size() / Pcm::kBytesPerFrame;
    if (at > end + kAlignSamples) {
        conn.line.append(QByteArray((at - end) * Pcm::kBytesPerFrame, '\0'));
    } else if (at < end - kAlignSamples) {
        const qint64 late = end - at;
        const qsizetype cut = qMin<qsizetype>(late * Pcm::kBytesPerFrame, sound.pcm.size());
        if (late >= kBacklogSamples)
            blog(LOG_WARNING, "[ZKStreamer] 音频积压,丢弃 %lld 字节重新对齐", static_cast<long long>(cut));
        conn.line.append(sound.pcm.constData() + cut, sound.pcm.size() - cut);
        return;
    }
    conn.line.append(sound.pcm);
}

void ZKStreamer::sendAudio(StreamCtx &ctx, qint64 t, Connection &conn)
{
    std::deque<Sound> arrived;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        arrived.swap(m_audio);
        m_audioBytes = 0;
    }
    for (const Sound &sound : arrived)
        placeSound(sound, conn);
    // No sound for a while (a still, a pause, a file without sound, slow
    // motion): silence up to now, so the stream's sound never stops.
    const qint64 now = t * Pcm::kSampleRate / 1000;
    const qint64 end = conn.samplesSent + conn.line.size() / Pcm::kBytesPerFrame;
    if (now - end >= kSilenceLagSamples)
        conn.line.append(QByteArray((now - end) * Pcm::kBytesPerFrame, '\0'));
    // A frame the encoder refuses is skipped, as a picture is.
    while (conn.line.size() >= kBlockBytes && !conn.failed) {
        if (ctx.encodeAudio(conn.line.left(kBlockBytes), conn.samplesSent) < 0)
            conn.failed = true;
        conn.line.remove(0, kBlockBytes);
        conn.samplesSent += kBlockSamples;
    }
}

void ZKStreamer::sendPicture(StreamCtx &ctx, qint64 t, Connection &conn)
{
    Shown fresh;
    bool got = false;
    bool cleared = false;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        std::swap(cleared, m_pictureCleared);
        if (!m_frames.empty()) {
            fresh = std::move(m_frames.front());
            m_frames.pop_front();
            got = true;
        }
    }
    // Starved: repeat the last picture so the stream never stands still,
    // and until the program has one, a black picture: the server receives
    // pictures from the first moment and the bit rate reports what it got.
    if (cleared)
        m_lastPicture = Picture();
    const bool due = cleared || conn.lastPictureMs < 0 || t - conn.lastPictureMs >= kRepeatMs;
    if (!got && !due)
        return;
    // A picture goes on the stream at the moment it was shown; a repeat now.
    // At most one picture per millisecond of stream time: one shown in the
    // millisecond of the picture before it (a repeat made just before it
    // came, or two shown at once to catch up) goes a millisecond later;
    // it is newer and must not be lost (a flash of one picture would be).
    qint64 at = got ? qBound<qint64>(0, (fresh.shownNs - conn.startNs) / 1000000, t) : t;
    if (got && conn.lastPictureMs >= 0)
        at = qMax(at, conn.lastPictureMs + 1);
    if (at <= conn.lastPictureMs || conn.failed)
        return;
    // A worker held up briefly (the machine busy, a lane restarting) would
    // leave a hole in the stream's time: the last picture fills it first,
    // at the times it was due. A longer hold (the network) is not refilled.
    const bool briefHold = conn.lastPictureMs >= 0 && at - conn.lastPictureMs <= kFillMaxMs;
    // 1 encoded, 0 skipped, -1 the write failed; a null picture is black.
    auto send = [&ctx](const Picture &picture, qint64 ms) { return ctx.encodePicture(picture, ms); };
    while (briefHold && !conn.failed && at - conn.lastPictureMs > kRepeatMs) {
        const qint64 fill = conn.lastPictureMs + kRepeatMs;
        const int filled = send(m_lastPicture, fill);
        if (filled == 0)
            break;
        conn.failed = filled < 0;
        conn.lastPictureMs = fill;
    }
    if (conn.failed)
        return;
    if (got)
        m_lastPicture = fresh.picture;
    const int result = send(m_lastPicture, at);
    if (result == 0)
        return;
    if (result < 0)
        conn.failed = true;
    conn.lastPictureMs = at;
}

void ZKStreamer::reportStats(StreamCtx &ctx, qint64 t, Connection &conn)
{
    if (t - conn.windowStartMs < kStatsWindowMs)
        return;
    if (conn.windowStartMs > 0)
        emit statsUpdated(int((ctx.bytesSent() - conn.windowBytes) * 8 / (t - conn.windowStartMs)));
    conn.windowStartMs = t;
    conn.windowBytes = ctx.bytesSent();
}
