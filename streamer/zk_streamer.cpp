#include "zk_streamer.h"

#include "stream_ctx.h"

#include <obs-module.h>

#include <QElapsedTimer>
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
constexpr int kBacklogBytes = Pcm::kBytesPerSecond * 2 / 5; // 0.4 s waiting at encode time is a backlog
constexpr int kBacklogKeep = 8192;
constexpr qint64 kSilenceLagSamples = 7200; // 150 ms behind the clock with no audio: send silence
constexpr qint64 kAudioOffsetSamples = 11520; // 240 ms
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

void ZKStreamer::pushFrame(const QImage &frame)
{
    if (!m_running || frame.isNull())
        return;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_frames.size() >= kMaxFrames) {
            m_frames.pop_front();
            ++m_droppedFrames;
        }
        m_frames.push_back(frame);
    }
    m_cv.notify_all();
}

void ZKStreamer::pushAudio(const QByteArray &pcm)
{
    if (!m_running || pcm.isEmpty())
        return;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_audio.append(pcm);
        if (m_audio.size() > kMaxAudioBytes)
            m_audio.remove(0, m_audio.size() - kMaxAudioBytes);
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
    QElapsedTimer clock;
    clock.start();
    m_lastPicture = QImage();
    m_silence = QByteArray(kBlockBytes, '\0');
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
        conn.startMs = clock.elapsed();
        while (!m_stopRequested && !conn.failed)
            stream(ctx, clock.elapsed(), conn);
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
    if (m_pictureCleared)
        m_lastPicture = QImage();
    if (!m_frames.empty())
        m_lastPicture = m_frames.back();
    m_frames.clear();
    m_pictureCleared = false;
}

void ZKStreamer::stream(StreamCtx &ctx, qint64 nowMs, Connection &conn)
{
    const qint64 t = nowMs - conn.startMs;
    sendAudio(ctx, t, conn);
    sendPicture(ctx, t, conn);
    reportStats(ctx, t, conn);
    std::unique_lock<std::mutex> lock(m_mutex);
    m_cv.wait_for(lock, milliseconds(5));
}

void ZKStreamer::sendAudio(StreamCtx &ctx, qint64 t, Connection &conn)
{
    const qint64 target = t * Pcm::kSampleRate / 1000;
    while (conn.samplesSent + kBlockSamples <= target && !conn.failed) {
        QByteArray block;
        int cutBytes = 0;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            if (m_audio.size() > kBacklogBytes) {
                cutBytes = m_audio.size() - kBacklogKeep;
                cutBytes -= cutBytes % Pcm::kBytesPerFrame;
                m_audio.remove(0, cutBytes);
            }
            if (m_audio.size() >= kBlockBytes) {
                block = m_audio.left(kBlockBytes);
                m_audio.remove(0, kBlockBytes);
            }
        }
        if (cutBytes > 0)
            blog(LOG_WARNING, "[ZKStreamer] 音频积压,丢弃 %d 字节重新对齐", cutBytes);
        // Nothing waiting and not yet 150 ms behind: wait for real audio.
        if (block.isEmpty() && target - conn.samplesSent < kSilenceLagSamples)
            return;
        const int sent = ctx.encodeAudio(block.isEmpty() ? m_silence : block, conn.samplesSent + kAudioOffsetSamples);
        if (sent == 0)
            return;
        if (sent < 0)
            conn.failed = true;
        conn.samplesSent += kBlockSamples;
    }
}

void ZKStreamer::sendPicture(StreamCtx &ctx, qint64 t, Connection &conn)
{
    QImage picture;
    bool fresh = false;
    bool cleared = false;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        std::swap(cleared, m_pictureCleared);
        if (!m_frames.empty()) {
            picture = std::move(m_frames.front());
            m_frames.pop_front();
            fresh = true;
        }
    }
    // Starved: repeat the last picture so the stream never stands still,
    // and until the program has one, a black picture: the server receives
    // pictures from the first moment and the bit rate reports what it got.
    if (cleared)
        m_lastPicture = QImage();
    const bool due = cleared || conn.lastPictureMs < 0 || t - conn.lastPictureMs >= kRepeatMs;
    if (!fresh && !due)
        return;
    if (!fresh)
        picture = m_lastPicture;
    if (t <= conn.lastPictureMs || conn.failed)
        return; // at most one picture per millisecond of stream time
    // A worker held up briefly (the machine busy, a lane restarting) would
    // leave a hole in the stream's time: the last picture fills it first,
    // at the times it was due. A longer hold (the network) is not refilled.
    const bool briefHold = conn.lastPictureMs >= 0 && t - conn.lastPictureMs <= kFillMaxMs;
    // 1 encoded, 0 skipped, -1 the write failed; a null picture is black.
    auto send = [&ctx](const QImage &image, qint64 at) {
        return image.isNull() ? (ctx.encodeBlack(at) < 0 ? -1 : 1) : ctx.encodePicture(image, at);
    };
    while (briefHold && !conn.failed && t - conn.lastPictureMs > kRepeatMs) {
        const qint64 at = conn.lastPictureMs + kRepeatMs;
        const int filled = send(m_lastPicture, at);
        if (filled == 0)
            break;
        conn.failed = filled < 0;
        conn.lastPictureMs = at;
    }
    if (conn.failed)
        return;
    if (fresh)
        m_lastPicture = picture;
    const int result = send(picture, t);
    if (result == 0)
        return;
    if (result < 0)
        conn.failed = true;
    conn.lastPictureMs = t;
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
