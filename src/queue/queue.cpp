#include "queue/queue.h"

#include "core/log.h"
#include "core/loudness.h"
#include "core/scan_result.h"
#include "core/select.h"
#include "core/settings.h"
#include "core/text.h"
#include "core/track_tags.h"
#include "queue/session.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <random>
#include <deque>
#include <map>
#include <optional>
#include <unordered_map>
#include <unordered_set>

#include <sys/stat.h>

namespace velmo::queue {

using namespace std::chrono_literals;

namespace {

// Appends s as a JSON string in the HTML-safe form, with every byte that is
// not part of valid UTF-8 written as U+FFFD: a file name in another encoding
// must not make the text invalid, for a D-Bus string that carries invalid
// UTF-8 cannot be sent at all, and the whole list would go unpublished.
void appendQuoted(std::string& out, std::string_view s) {
    static const char* hex = "0123456789abcdef";
    out += '"';
    size_t run = 0;  // start of the bytes not yet copied
    auto escape = [&](size_t i, size_t len, std::string_view with) {
        out.append(s.substr(run, i - run));
        out += with;
        run = i + len;
    };
    for (size_t i = 0; i < s.size();) {
        const auto c = static_cast<unsigned char>(s[i]);
        if (c >= 0x80) {
            const size_t len = utf8SequenceLength(s, i);
            if (len == 0) {
                escape(i, 1, "\\ufffd");
                i += 1;
                continue;
            }
            // U+2028 and U+2029 end a line in JavaScript.
            if (len == 3 && c == 0xE2 && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
                (static_cast<unsigned char>(s[i + 2]) & 0xFE) == 0xA8)
                escape(i, 3, static_cast<unsigned char>(s[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029");
            i += len;
            continue;
        }
        switch (c) {
        case '"': escape(i, 1, "\\\""); break;
        case '\\': escape(i, 1, "\\\\"); break;
        case '\n': escape(i, 1, "\\n"); break;
        case '\r': escape(i, 1, "\\r"); break;
        case '\t': escape(i, 1, "\\t"); break;
        default:
            if (c < 0x20 || c == '<' || c == '>' || c == '&') {
                const char u[] = {'\\', 'u', '0', '0', hex[c >> 4], hex[c & 15]};
                escape(i, 1, std::string_view(u, 6));
            }
        }
        ++i;
    }
    out.append(s.substr(run));
    out += '"';
}

} // namespace

QueueListWriter::QueueListWriter(std::string& out) : out_(out) {
    out_.clear();
    out_ += "{\"items\":[";
}

void QueueListWriter::item(std::string_view title, std::string_view artist, std::string_view art,
                           std::string_view path, std::string_view scanState) {
    if (count_) out_ += ',';
    out_ += "{\"i\":";
    out_ += std::to_string(count_++);
    out_ += ",\"t\":";
    appendQuoted(out_, title);
    out_ += ",\"a\":";
    appendQuoted(out_, artist);
    out_ += ",\"p\":";
    appendQuoted(out_, art);
    out_ += ",\"f\":";
    appendQuoted(out_, path);
    out_ += ",\"ss\":";
    appendQuoted(out_, scanState);
    out_ += '}';
}

void QueueListWriter::finish(int current) {
    out_ += "],\"current\":";
    out_ += std::to_string(current);
    out_ += '}';
}

std::string queueListJSON(const std::vector<QueueItemView>& items, int current) {
    std::string out;
    QueueListWriter w(out);
    for (const auto& it : items) w.item(it.title, it.artist, it.art, it.path, it.scanState);
    w.finish(current);
    return out;
}

namespace {

constexpr auto kDebounce = 150ms;
constexpr auto kSaveEvery = 10s;
// Tag reads on the job pool at one time: the rest wait in the task's own
// backlog, so a 20,000-line playlist never fills the pool's queue ahead of
// everyone else's work.
constexpr size_t kTagReadsInFlight = 2;

// A file that could not be opened for one of these reasons may open fine a
// moment later: the entry stays and is tried again when it is played.
bool transientErrno(int e) {
    switch (e) {
    case EMFILE:
    case ENFILE:
    case ENOMEM:
    case EIO:
    case EAGAIN:
    case EINTR:
    case ENODEV:
    case ENXIO:
    case ENOMEDIUM:
    case ESTALE:
    case ETIMEDOUT:
    case EBUSY: return true;
    default: return false;
    }
}

bool folderOf(const std::string& path) {
    const size_t slash = path.rfind('/');
    const std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    struct stat st {};
    return ::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

struct TagsRead {
    TrackRef entry;
    std::shared_ptr<const TrackTags> tags;
};

class Queue {
public:
    Queue(QueueChannels ch, service::dbusService& svc, QueueHooks hooks, Clock& clock)
        : ch_(ch), svc_(svc), hooks_(std::move(hooks)), clock_(clock), rng_(std::random_device{}()) {}

    void run() {
        Select sel(clock_);
        bool closed = false;
        sel.closed(ch_.cmd, [&] { closed = true; });
        sel.recv(ch_.cmd, [&](QueueCmd c) {
            const bool isAdd = c.Type == QueueCmdAdd;
            handleCmd(c);
            syncNext();
            if (isAdd) {
                debounceAt_ = clock_.now() + kDebounce;
                debounceArmed_ = true;
            } else {
                debounceArmed_ = false;
                notifyChanged();
            }
        });
        sel.recv(ch_.events, [&](PlayerEvent e) {
            handlePlayerEvent(e);
            syncNext();
        });
        sel.recv(*tagsRead_, [&](TagsRead r) {
            applyTags(std::move(r));
            syncNext();
        });
        // The scanner takes requests as it has room; the rest wait here, in
        // priority order, rather than on a thread each.
        sel.send(
            ch_.scanReq,
            [&]() -> ScanRequest* {
                if (scanBacklog_.empty()) return nullptr;
                // A copy goes out: the entry keeps its path until it is erased.
                scanOut_ = scanBacklog_.begin()->second;
                return &scanOut_;
            },
            [&] {
                scanSentPrio_[scanOut_.Path] = scanOut_.Priority;
                backlogIndex_.erase(scanBacklog_.begin()->second.Path);
                scanBacklog_.erase(scanBacklog_.begin());
            });
        sel.recv(ch_.scanResults, [&](TrackRef r) {
            handleScanResult(r);
            syncNext();
        });
        sel.recv(ch_.enrichDone, [&](std::string path) {
            if (current_ >= 0 && current_ < size() && tracks_[static_cast<size_t>(current_)]->Path == path) {
                TrackRef entry = tracks_[static_cast<size_t>(current_)];
                spawn([h = hooks_.emitLyricsForTrack, entry] {
                    if (h) h(entry);
                });
            }
        });
        sel.recv(ch_.scanStart, [&](std::string path) {
            scanActive_.insert(std::move(path));
            // Shown by the next debounced publication rather than at once:
            // the scanner starts about one analysis per add during a burst,
            // and a whole-list publication per start would undo the debounce
            // and make a large folder cost quadratic time. Armed only when
            // idle, so a steady stream of starts cannot hold it back.
            if (!debounceArmed_) {
                debounceAt_ = clock_.now() + kDebounce;
                debounceArmed_ = true;
            }
        });
        TimePoint nextSave = clock_.now() + kSaveEvery;
        while (!closed) {
            TimePoint deadline = nextSave;
            if (debounceArmed_ && debounceAt_ < deadline) deadline = debounceAt_;
            // Deadlines are looked at after every wake-up, not only when the
            // wait ran out: a steady stream of commands or events (a long
            // folder feed) would otherwise hold the timers back for good.
            if (sel.wait(deadline) >= 0) handleBufferedEvents();
            const TimePoint now = clock_.now();
            if (debounceArmed_ && now >= debounceAt_) {
                debounceArmed_ = false;
                notifyChanged();
            }
            if (now >= nextSave) {
                if (playing_) writeSessionPos(current_, lastPosSavedMs_);
                nextSave += kSaveEvery;
                if (nextSave <= now) nextSave = now + kSaveEvery;
            }
        }
    }

private:
    int size() const { return static_cast<int>(tracks_.size()); }
    bool valid(int i) const { return i >= 0 && i < size(); }
    int indexOf(const TrackRef& t) const {
        if (!t) return -1;
        const auto it = std::find(tracks_.begin(), tracks_.end(), t);
        return it == tracks_.end() ? -1 : static_cast<int>(it - tracks_.begin());
    }
    TrackRef at(int i) const { return valid(i) ? tracks_[static_cast<size_t>(i)] : nullptr; }

    void spawn(std::function<void()> job) {
        if (hooks_.spawn)
            hooks_.spawn(std::move(job));
        else
            job();
    }

    bool noAutoplay() {
        std::lock_guard<std::mutex> g(svc_.mu);
        return svc_.settings && svc_.settings->NoAutoplay;
    }

    // --- player commands
    // Waits for room in the player's queue, but goes on taking the player's
    // events meanwhile (kept for after the command at hand): the player may
    // itself be waiting for room to send one, and with both queues full
    // neither side would ever move again.
    //
    // A command that hands the player an entry whose tags are still being
    // read waits, with every command after it, until they are in: the
    // player announces a track's title and plays it at its tagged loudness
    // from the moment it gets it. Reads are bounded in time, so the wait is.
    void sendPlayer(PlayerCmd c) {
        if (!heldPlayer_.empty() || awaitsTags(c)) {
            holdPlayer(std::move(c));
            return;
        }
        sendPlayerNow(std::move(c));
    }

    bool tagsPending(const TrackRef& t) const { return t && tagsPending_.count(t.get()) > 0; }
    bool awaitsTags(const PlayerCmd& c) const {
        if (const auto* p = std::get_if<PlayArgs>(&c.Payload)) return tagsPending(p->Current) || tagsPending(p->Next);
        if (const auto* t = std::get_if<TrackRef>(&c.Payload)) return tagsPending(*t);
        return false;
    }
    void holdPlayer(PlayerCmd c) {
        // The entries the player waits for are read before the backlog.
        auto urgent = [&](const TrackRef& t) {
            if (tagsPending(t)) urgentTags_.push_back(t);
        };
        if (const auto* p = std::get_if<PlayArgs>(&c.Payload)) {
            urgent(p->Current);
            urgent(p->Next);
        } else if (const auto* t = std::get_if<TrackRef>(&c.Payload)) {
            urgent(*t);
        }
        heldPlayer_.push_back(std::move(c));
        startTagReads();
    }
    void releasePlayer() {
        while (!heldPlayer_.empty() && !awaitsTags(heldPlayer_.front())) {
            PlayerCmd c = std::move(heldPlayer_.front());
            heldPlayer_.pop_front();
            sendPlayerNow(std::move(c));
        }
    }

    void sendPlayerNow(PlayerCmd c) {
        if (ch_.player.trySendFrom(c)) return;
        Select sel(clock_);
        bool sent = false;
        PlayerCmd* pending = &c;
        sel.send(ch_.player, [&]() -> PlayerCmd* { return sent ? nullptr : pending; }, [&] { sent = true; });
        sel.recv(ch_.events, [&](PlayerEvent e) { bufferedEvents_.push_back(e); });
        while (!sent && !ch_.player.closed()) sel.wait();
    }

    void handleBufferedEvents() {
        while (!bufferedEvents_.empty()) {
            PlayerEvent e = bufferedEvents_.front();
            bufferedEvents_.pop_front();
            handlePlayerEvent(e);
            syncNext();
        }
    }
    void offerPlayer(PlayerCmd c) { ch_.player.trySend(std::move(c)); }
    void stop() {
        sendPlayer({PlayerCmdStop, {}});
        playerNext_ = nullptr;
    }
    void sendSetNext(TrackRef t) {
        playerNext_ = t;
        sendPlayer({PlayerCmdSetNext, PlayerPayload(std::move(t))});
    }

    // The entry the player should go on with after entry i: the entry itself
    // under repeat "one", otherwise the following one (none at the end, also
    // under "all": that wrap comes through the end of the track).
    TrackRef nextFor(int i) const { return repeatMode_ == "one" ? at(i) : at(i + 1); }

    // Whatever changed which entry follows the current one (an edit of the
    // list, the repeat mode, a removal after a failed analysis), the player
    // learns it before it could fade into a track that is no longer next.
    void syncNext() {
        if (!playing_) return;
        TrackRef want = nextFor(current_);
        if (want != playerNext_) sendSetNext(std::move(want));
    }
    void sendScanResult(std::shared_ptr<const ScanResult> r) {
        sendPlayer({PlayerCmdScanResult, PlayerPayload(std::move(r))});
    }

    using TagsFn = std::function<std::shared_ptr<const TrackTags>(const std::string&)>;
    static std::shared_ptr<const TrackTags> readEntryTags(const TagsFn& read, const TagsFn& lib,
                                                          const std::string& path) {
        std::shared_ptr<const TrackTags> tags = read ? read(path) : nullptr;
        if ((!tags || tags->Title.empty()) && lib) {
            if (auto kept = lib(path)) tags = std::move(kept);
        }
        return tags;
    }

    // The entry takes its place at once; with a tag reader of its own the
    // tags follow when read (a file sent by a client may be anything, and
    // the task must go on answering meanwhile).
    TrackRef makeEntry(const std::string& path) {
        auto t = std::make_shared<TrackInfo>(path);
        if (!hooks_.spawnTagRead) {
            t->Tags = readEntryTags(hooks_.readTags, hooks_.libLoadTags, path);
            return t;
        }
        tagsPending_.insert(t.get());
        tagBacklog_.push_back(t);
        startTagReads();
        return t;
    }

    void startTagReads() {
        while (tagReadsInFlight_ < kTagReadsInFlight && (!urgentTags_.empty() || !tagBacklog_.empty())) {
            auto& from = urgentTags_.empty() ? tagBacklog_ : urgentTags_;
            TrackRef t = std::move(from.front());
            from.pop_front();
            // Read already, or the entry left the queue before its turn.
            if (!tagsPending(t) || tagsInFlight_.count(t.get())) continue;
            tagsInFlight_.insert(t.get());
            ++tagReadsInFlight_;
            hooks_.spawnTagRead([read = hooks_.readTags, lib = hooks_.libLoadTags, out = tagsRead_,
                                 t = std::move(t)]() mutable {
                TagsRead r{t, nullptr};
                try {
                    r.tags = readEntryTags(read, lib, t->Path);
                } catch (const std::exception& e) {
                    logWarn("queue: tags of {}: {}", t->Path, e.what());
                }
                // Never full: it has a place for every read under way.
                if (!out->trySend(std::move(r))) logWarn("queue: tags of {} came after the queue ended", t->Path);
            });
        }
    }

    void applyTags(TagsRead r) {
        --tagReadsInFlight_;
        tagsInFlight_.erase(r.entry.get());
        if (tagsPending_.erase(r.entry.get())) {
            // The scanner may have been quicker; its tags are as good.
            if (r.tags || !r.entry->Tags.load()) r.entry->Tags = std::move(r.tags);
            // Shown with the next debounced publication, like the add itself.
            debounceAt_ = clock_.now() + kDebounce;
            debounceArmed_ = true;
        }
        releasePlayer();
        startTagReads();
    }

    // Forgets the reads of entries no longer queued (a clear); reads under
    // way come back and are ignored.
    void dropTagReads() {
        std::unordered_set<const TrackInfo*> keep;
        for (const auto& t : tracks_)
            if (tagsPending(t)) keep.insert(t.get());
        tagsPending_.swap(keep);
        auto gone = [&](const TrackRef& t) { return !tagsPending(t); };
        tagBacklog_.erase(std::remove_if(tagBacklog_.begin(), tagBacklog_.end(), gone), tagBacklog_.end());
        urgentTags_.erase(std::remove_if(urgentTags_.begin(), urgentTags_.end(), gone), urgentTags_.end());
        releasePlayer();
    }

    // An index from outside, as the 64-bit value it came as.
    bool validIndex(int64_t i) const { return i >= 0 && i < static_cast<int64_t>(tracks_.size()); }

    // --- commands
    void handleCmd(const QueueCmd& c) {
        const auto* str = std::get_if<std::string>(&c.Payload);
        const auto* num = std::get_if<int64_t>(&c.Payload);
        const auto* real = std::get_if<double>(&c.Payload);
        switch (c.Type) {
        case QueueCmdAdd:
            if (str) add(*str, c.RestoreSession, c.NoAutoplay);
            break;
        case QueueCmdRemove:
            if (num && validIndex(*num)) removeAt(static_cast<int>(*num));
            break;
        case QueueCmdMove:
            if (auto* m = std::get_if<MoveArgs>(&c.Payload)) move(m->From, m->To);
            break;
        case QueueCmdShuffle: shuffle(); break;
        case QueueCmdPlayAt:
            if (num && validIndex(*num)) {
                if (playing_) stop();
                startPlayingAtOpts(static_cast<int>(*num), false);
            }
            break;
        case QueueCmdNext:
            logf("queue: next");
            skipNext();
            break;
        case QueueCmdPrev:
            logf("queue: previous");
            skipPrev();
            break;
        case QueueCmdClear:
            if (playing_) {
                stop();
                playing_ = false;
            }
            deleteTempFilesOf(tracks_, nullptr);
            tracks_.clear();
            current_ = -1;
            scanBacklog_.clear();
            backlogIndex_.clear();
            scanPending_.clear();
            scanSentPrio_.clear();
            scanActive_.clear();
            dropTagReads();
            notifyChanged();
            break;
        case QueueCmdClearOthers: clearOthers(); break;
        case QueueCmdPause:
            logf("queue: pause (playing={})", playing_);
            if (playing_) {
                sendPlayer({PlayerCmdPause, {}});
                paused_ = true;
            }
            break;
        case QueueCmdResume:
            logf("queue: resume (playing={})", playing_);
            if (playing_) {
                sendPlayer({PlayerCmdResume, {}});
                paused_ = false;
            } else if (valid(current_)) {
                startPlayingAtMs(current_, lastPosSavedMs_);
            }
            break;
        case QueueCmdSeek: {
            if (!num) break;
            // A position before the start means the start; passed on as it
            // came, it was published as a negative position.
            const int64_t ms = std::max<int64_t>(*num, 0);
            if (playing_) {
                sendPlayer({PlayerCmdSeek, PlayerPayload(ms)});
                // The player reports no position while paused: what it was
                // told is the known position (saved, compared by Previous).
                lastPosSavedMs_ = ms;
            } else if (current_ >= 0) {
                lastPosSavedMs_ = ms;
                svc_.emitSeeked(static_cast<int32_t>(ms));
            }
            break;
        }
        case QueueCmdSetVolume:
            if (real && playing_) offerPlayer({PlayerCmdVolume, PlayerPayload(*real)});
            break;
        case QueueCmdSpeedBoost:
            if (real) offerPlayer({PlayerCmdSpeedBoost, PlayerPayload(*real)});
            break;
        case QueueCmdSetRepeat:
            if (str && (*str == "off" || *str == "one" || *str == "all")) {
                repeatMode_ = *str;
                svc_.emitRepeatMode(*str);
            }
            break;
        case QueueCmdSavePos:
            if (num) writeSessionPos(current_, *num);
            break;
        case QueueCmdRestorePos:
            if (auto* r = std::get_if<RestorePosArgs>(&c.Payload); r && valid(r->Current)) {
                if (playing_) {
                    stop();
                    playing_ = false;
                }
                startPlayingAtOpts(r->Current, true);
                if (r->PositionMs >= 1) {
                    sendPlayer({PlayerCmdSeek, PlayerPayload(r->PositionMs)});
                    // Loaded paused, the player reports nothing until resumed:
                    // the restored position is the known one until then.
                    lastPosSavedMs_ = r->PositionMs;
                }
            }
            break;
        case QueueCmdPlayNext:
            if (str) playNext(*str);
            break;
        default: break;
        }
    }

    void add(const std::string& path, bool restore, bool noAutoplayFlag) {
        logf("queue: add {}", path);
        if (restore) restoringSession_ = true;
        TrackRef t = makeEntry(path);
        tracks_.push_back(t);
        const int idx = size() - 1;
        requestScan(path, idx);
        if (playing_) return;  // a new next entry is told by syncNext
        startPlayingAtOpts(0, noAutoplayFlag || restoringSession_);
        restoringSession_ = false;
    }

    // Takes entry i out; the shared part of a remove command and a failed analysis.
    void removeAt(int i) {
        if (!valid(i)) return;
        const bool wasPlayed = playing_ && i == current_;
        const std::string path = tracks_[static_cast<size_t>(i)]->Path;
        // Its read, when still to come, is skipped (a held player command
        // naming it stays pending until the read under way is back).
        if (!tagsInFlight_.count(tracks_[static_cast<size_t>(i)].get()))
            tagsPending_.erase(tracks_[static_cast<size_t>(i)].get());
        tracks_.erase(tracks_.begin() + i);
        const bool lastOfPath = findPath(path) < 0;
        if (lastOfPath) dropScanRequest(path);
        scanPending_.erase(path);
        scanSentPrio_.erase(path);
        scanActive_.erase(path);
        // An uploaded file that another entry still plays stays.
        if (lastOfPath) {
            spawn([h = hooks_.deleteTempFile, path] {
                if (h) h(path);
            });
        }
        if (i < current_)
            --current_;
        else if (i == current_)
            current_ = i - 1;
        if (wasPlayed) {
            stop();
            playing_ = false;
            if (!tracks_.empty()) startPlayingAtOpts(std::min(i, size() - 1), paused_);
        }
        releasePlayer();
        notifyChanged();
    }

    void move(int from, int to) {
        if (!valid(from) || !valid(to) || from == to) return;
        TrackRef t = tracks_[static_cast<size_t>(from)];
        tracks_.erase(tracks_.begin() + from);
        tracks_.insert(tracks_.begin() + to, t);
        if (from == current_)
            current_ = to;
        else if (from < current_ && current_ <= to)
            --current_;
        else if (to <= current_ && current_ < from)
            ++current_;
        rescheduleScans();
        notifyChanged();
    }

    void shuffle() {
        if (size() < 2) return;
        TrackRef cur = at(current_);
        for (int i = size() - 1; i >= 1; --i) {
            std::uniform_int_distribution<int> d(0, i);
            std::swap(tracks_[static_cast<size_t>(i)], tracks_[static_cast<size_t>(d(rng_))]);
        }
        if (cur) current_ = static_cast<int>(std::find(tracks_.begin(), tracks_.end(), cur) - tracks_.begin());
        rescheduleScans();
        notifyChanged();
    }

    // The temporary uploads among entries leaving together go in one
    // background job, but not a path the staying entry still plays. Only
    // files of the temporary uploads folder can be such uploads: the rest
    // (a whole library, maybe) is not even looked up.
    void deleteTempFilesOf(const std::vector<TrackRef>& leaving, const TrackRef& stays) {
        if (!hooks_.deleteTempFile) return;
        const std::string folder = joinPath(cacheDir(), "uploads") + "/";
        std::vector<std::string> paths;
        std::unordered_set<std::string> seen;
        for (const auto& t : leaving) {
            if (!t || (stays && t->Path == stays->Path)) continue;
            if (t->Path.compare(0, folder.size(), folder) != 0) continue;
            if (seen.insert(t->Path).second) paths.push_back(t->Path);
        }
        if (paths.empty()) return;
        spawn([h = hooks_.deleteTempFile, paths = std::move(paths)] {
            for (const auto& p : paths) h(p);
        });
    }

    void clearOthers() {
        if (valid(current_)) {
            TrackRef cur = at(current_);
            deleteTempFilesOf(tracks_, cur);
            tracks_ = {cur};
            current_ = 0;
            const bool pending = scanPending_.count(cur->Path) > 0, active = scanActive_.count(cur->Path) > 0;
            std::optional<ScanRequest> own;
            if (auto it = backlogIndex_.find(cur->Path); it != backlogIndex_.end()) own = scanBacklog_.at(it->second);
            scanBacklog_.clear();
            backlogIndex_.clear();
            if (own) {
                scanBacklog_.emplace(BacklogKey{own->Priority, ++backlogSeq_}, *own);
                backlogIndex_.emplace(own->Path, BacklogKey{own->Priority, backlogSeq_});
            }
            std::optional<int32_t> sent;
            if (auto it = scanSentPrio_.find(cur->Path); it != scanSentPrio_.end()) sent = it->second;
            scanPending_.clear();
            scanActive_.clear();
            scanSentPrio_.clear();
            if (pending) scanPending_.insert(cur->Path);
            if (active) scanActive_.insert(cur->Path);
            if (pending && sent) scanSentPrio_.emplace(cur->Path, *sent);
            dropTagReads();
        }
        notifyChanged();
    }

    void playNext(const std::string& path) {
        logf("queue: play next {}", path);
        TrackRef t = makeEntry(path);
        const int h = current_ >= 0 ? current_ + 1 : 0;
        tracks_.insert(tracks_.begin() + std::min(h, size()), t);
        requestScan(path, h);
        if (playing_) stop();
        startPlayingAtOpts(h, false);
    }

    // --- progression
    void startPlayingAtOpts(int i, bool startPaused) {
        paused_ = startPaused;
        if (!valid(i)) return;
        current_ = i;
        playing_ = true;
        lastPosSavedMs_ = 0;
        TrackRef cur = at(i), next = nextFor(i);
        sendPlayer({PlayerCmdPlay, PlayerPayload(PlayArgs{cur, next, startPaused, 0})});
        playerNext_ = next;
        if (auto scan = cur->Scan.load())
            sendScanResult(scan);
        else
            requestScan(cur->Path, 0, true);
        if (next && next != cur && !next->Scan.load()) requestScan(next->Path, 1, true);
        notifyChanged();
    }

    void startPlayingAtMs(int i, int64_t ms) {
        paused_ = false;
        if (!valid(i)) return;
        current_ = i;
        playing_ = true;
        TrackRef cur = at(i), next = nextFor(i);
        sendPlayer({PlayerCmdPlay, PlayerPayload(PlayArgs{cur, next, false, ms})});
        playerNext_ = next;
        if (auto scan = cur->Scan.load())
            sendScanResult(scan);
        else if (scanPending_.count(cur->Path))
            requestScan(cur->Path, 0, true);  // raised, never a new request here
        notifyChanged();
    }

    bool startPausedForSkip() { return noAutoplay() && (paused_ || !playing_); }

    void skipNext() {
        if (current_ < 0) return;
        const bool startPaused = startPausedForSkip();
        if (repeatMode_ == "one") {
            if (playing_) stop();
            startPlayingAtOpts(current_, startPaused);
        } else if (current_ + 1 < size()) {
            if (playing_) stop();
            startPlayingAtOpts(current_ + 1, startPaused);
        } else if (repeatMode_ == "all" && !tracks_.empty()) {
            if (playing_) stop();
            startPlayingAtOpts(0, startPaused);
        } else {
            stop();
            playing_ = false;
        }
    }


    void skipPrev() {
        if (current_ < 0) return;
        const bool startPaused = startPausedForSkip();
        if (lastPosSavedMs_ <= 3000) {
            const int target = current_ > 0 ? current_ - 1 : 0;
            if (playing_) stop();
            startPlayingAtOpts(target, startPaused);
        } else if (playing_) {
            sendPlayer({PlayerCmdSeek, PlayerPayload(int64_t{0})});
        } else {
            startPlayingAtOpts(current_, startPaused);
        }
    }

    void handlePlayerEvent(const PlayerEvent& e) {
        switch (e.Type) {
        case PlayerEvtNeedNext: {
            logf("queue: player requests next track");
            if (TrackRef cand = nextFor(current_)) sendSetNext(cand);
            break;
        }
        case PlayerEvtNextStarted: {
            logf("queue: track started (crossfade complete), current={}", current_ + 1);
            // The entry the player went on with is current now (itself under
            // repeat "one"), wherever edits moved it.
            int took = indexOf(e.Track);
            // It left the queue while the fade ran (a set-next crossed the
            // fade): the entry the queue meant plays instead, from its start.
            const bool gone = e.Track && took < 0;
            if (took < 0) took = indexOf(playerNext_);
            if (took < 0 && repeatMode_ != "one" && current_ < size() - 1) took = current_ + 1;
            playerNext_ = nullptr;
            if (gone) {
                logf("queue: the player went on with a track no longer queued: {}", e.Track->Path);
                stop();
                playing_ = false;
                if (took >= 0)
                    startPlayingAtOpts(took, paused_);
                else
                    notifyChanged();
                break;
            }
            if (took >= 0 && took != current_) {
                current_ = took;
                lastPosSavedMs_ = 0;
                notifyChanged();
            }
            if (TrackRef cur = at(current_)) {
                if (auto scan = cur->Scan.load()) sendScanResult(scan);
            }
            if (TrackRef next = nextFor(current_)) {
                logf("queue: pre-loading new next track: {}", next->Path);
                sendSetNext(next);
            }
            break;
        }
        case PlayerEvtFinished:
            logf("queue: track finished, advancing");
            skipNext();
            break;
        case PlayerEvtPosition:
            // A paused player reports nothing: a report that arrives now was
            // sent before the pause or by a track since replaced, and would
            // undo a restored or sought position.
            if (!paused_) lastPosSavedMs_ = e.Payload;
            break;
        default: break;
        }
    }

    // --- scan scheduling
    // raise: the entry starts playing, so a request the scanner already
    // holds at a later place is sent again with this priority (the scanner
    // keeps one request per path, at its most urgent priority).
    void requestScan(const std::string& path, int priority, bool raise = false) {
        if (auto it = backlogIndex_.find(path); it != backlogIndex_.end()) {
            // Not yet with the scanner: it moves to its new place in the order.
            if (it->second.first != priority) {
                auto node = scanBacklog_.extract(it->second);
                it->second = {priority, ++backlogSeq_};
                node.key() = it->second;
                node.mapped().Priority = priority;
                scanBacklog_.insert(std::move(node));
            }
            return;
        }
        if (scanPending_.count(path)) {
            if (!raise || scanActive_.count(path)) return;  // under way: nothing to gain
            const auto sent = scanSentPrio_.find(path);
            if (sent == scanSentPrio_.end() || sent->second <= priority) return;
        }
        scanPending_.insert(path);
        ScanRequest req{path, priority};
        if (scanBacklog_.empty() && ch_.scanReq.trySendFrom(req)) {
            scanSentPrio_[path] = priority;
            return;
        }
        const BacklogKey key{priority, ++backlogSeq_};
        scanBacklog_.emplace(key, std::move(req));
        backlogIndex_.emplace(path, key);
    }

    // Requests for entries that left the queue are never sent.
    void dropScanRequest(const std::string& path) {
        if (auto it = backlogIndex_.find(path); it != backlogIndex_.end()) {
            scanBacklog_.erase(it->second);
            backlogIndex_.erase(it);
        }
    }

    void rescheduleScans() {
        const int n = size();
        for (int i = 0; i < n; ++i)
            if (!tracks_[static_cast<size_t>(i)]->Scan.load()) requestScan(tracks_[static_cast<size_t>(i)]->Path, i);
        for (int i = 0; i < n; ++i) {
            auto scan = tracks_[static_cast<size_t>(i)]->Scan.load();
            if (scan && scan->Envelope.empty()) requestScan(tracks_[static_cast<size_t>(i)]->Path, n + i);
        }
    }

    int findPath(const std::string& path) const {
        for (int i = 0; i < size(); ++i)
            if (tracks_[static_cast<size_t>(i)]->Path == path) return i;
        return -1;
    }

    // Descriptors or memory running out, a read error, a medium taken out:
    // none of them says the file cannot be played.
    bool transientFailure(const TrackInfo& r) const {
        if (transientErrno(r.ScanErrno)) return true;
        if (r.ScanErrno != ENOENT) return false;
        return !(hooks_.folderPresent ? hooks_.folderPresent(r.Path) : folderOf(r.Path));
    }

    void handleScanResult(const TrackRef& r) {
        if (!r) return;
        scanPending_.erase(r->Path);
        scanSentPrio_.erase(r->Path);
        scanActive_.erase(r->Path);
        if (!r->ScanErr.empty()) {
            const int i = findPath(r->Path);
            if (transientFailure(*r)) {
                // Tried again when it is next played (or comes next): the
                // request was forgotten above, so playing it asks anew.
                logWarn("queue: {} could not be read for now ({}); it stays queued", r->Path, r->ScanErr);
                if (i >= 0) svc_.emitQueueScanState(i, "");
                return;
            }
            spawn([h = hooks_.removeFromLibraryIfLocal, path = r->Path] {
                if (h) h(path);
            });
            if (i < 0) return;
            svc_.emitNotice("Cannot play: " + displayName(r->Path));
            removeAt(i);
            return;
        }
        const int i = findPath(r->Path);
        if (i < 0) return;
        TrackRef entry = at(i);
        if (auto tags = r->Tags.load()) entry->Tags = std::move(tags);
        // A fresh analysis measures the file, but the track plays at its gain
        // tag's loudness as it will once the library answers for it: the
        // entry, the player and the lufs signal all see that one.
        auto scan = withTrackLoudness(r->Scan.load(), entry->Tags.load().get());
        entry->Scan = scan;
        // The coming transition needs the analysis: the player gets its next
        // entry again (the current one itself under repeat "one").
        if (playing_ && entry == nextFor(current_)) sendSetNext(entry);
        if (i == current_ || i == current_ + 1)
            notifyChanged();
        else
            svc_.emitQueueScanState(i, "scanned");
        if (i == current_ && scan) {
            sendScanResult(scan);
            if (scan->HasLUFS) svc_.emitLUFS(scan->LUFS);
            if (scan->BPM > 0) svc_.emitBPM(scan->BPM);
            const int32_t lead = (scan->StartOffsetMs + 500) / 1000;
            const int32_t trail = (scan->EndOffsetMs < 1 || scan->DurationMs < 1)
                                      ? 0
                                      : (scan->DurationMs - scan->EndOffsetMs + 500) / 1000;
            svc_.emitSilenceInfo(lead, trail);
        }
    }

    // --- publication
    void notifyChanged() {
        svc_.emitQueueChanged(current_);
        std::vector<std::string> paths;
        paths.reserve(tracks_.size());
        for (const auto& t : tracks_) paths.push_back(t->Path);
        // Most publications (progress, scan states) leave the list of paths as
        // it was; the file then already holds it.
        sessionText(paths, sessionBuf_);
        if (sessionBuf_ != savedSession_) {
            if (writeSessionText(sessionBuf_))
                std::swap(sessionBuf_, savedSession_);
            else
                savedSession_.clear();
        }
        const std::vector<std::string> art =
            hooks_.artPaths ? hooks_.artPaths(tracks_) : std::vector<std::string>(tracks_.size());
        QueueListWriter w(listText_);
        for (size_t k = 0; k < tracks_.size(); ++k) {
            const TrackInfo& t = *tracks_[k];
            auto tags = t.Tags.load();
            const std::string title = tags && !tags->Title.empty() ? tags->Title : displayName(t.Path);
            const char* state = "";
            if (t.Scan.load())
                state = "scanned";
            else if (scanActive_.count(t.Path))
                state = "scanning";
            else if (scanPending_.count(t.Path))
                state = "queued";
            w.item(title, tags ? std::string_view(tags->Artist) : std::string_view(),
                   k < art.size() ? std::string_view(art[k]) : std::string_view(), t.Path, state);
        }
        w.finish(current_);
        svc_.setQueuePaths(std::move(paths));
        svc_.emitQueueList(listText_);
        if (tracks_.empty()) {
            svc_.emitTrackInfo("", "", "", "", "", 0, 0, 0, 0.0);
            svc_.emitNextTrackInfo("", "", "", "");
            svc_.emitPlayingState(false);
            svc_.emitSilenceInfo(0, 0);
            svc_.emitCrossfadeState("", false);
        }
    }

    QueueChannels ch_;
    service::dbusService& svc_;
    QueueHooks hooks_;
    Clock& clock_;
    std::mt19937 rng_;

    std::vector<TrackRef> tracks_;
    int current_ = -1;
    bool playing_ = false;
    bool paused_ = false;
    std::string repeatMode_;
    bool restoringSession_ = false;
    // Looked up for every entry at every publication: hashed, not ordered.
    std::unordered_set<std::string> scanPending_, scanActive_;
    // Priority of each pending request already handed to the scanner.
    std::unordered_map<std::string, int32_t> scanSentPrio_;
    // The entry the player was last told to go on with (play or set-next).
    TrackRef playerNext_;
    // Scan requests the scanner had no room for yet, lowest priority value
    // first, then in order of request.
    using BacklogKey = std::pair<int32_t, uint64_t>;
    std::map<BacklogKey, ScanRequest> scanBacklog_;
    std::unordered_map<std::string, BacklogKey> backlogIndex_;
    uint64_t backlogSeq_ = 0;
    ScanRequest scanOut_;
    // Player events taken while waiting for room in the player's queue.
    std::deque<PlayerEvent> bufferedEvents_;
    // Entries whose tags are still to be read (queued or under way), reads
    // waiting for their turn (the player's entries first), reads under way
    // and their results. The channel is shared with the reads, which may
    // outlive the task.
    std::unordered_set<const TrackInfo*> tagsPending_, tagsInFlight_;
    std::deque<TrackRef> tagBacklog_, urgentTags_;
    size_t tagReadsInFlight_ = 0;
    std::shared_ptr<Chan<TagsRead>> tagsRead_ = std::make_shared<Chan<TagsRead>>(kTagReadsInFlight);
    // Player commands waiting for the tags of an entry they hand over.
    std::deque<PlayerCmd> heldPlayer_;
    int64_t lastPosSavedMs_ = 0;
    bool debounceArmed_ = false;
    TimePoint debounceAt_{};
    // The text "session.m3u" holds ("" until the first write succeeds: a
    // written text is never empty). The texts of a publication are built in
    // buffers kept from one publication to the next: fresh megabytes each
    // time cost more to map than to fill.
    std::string savedSession_, sessionBuf_;
    std::string listText_;
};

} // namespace

void runQueue(QueueChannels ch, service::dbusService& svc, QueueHooks hooks, Clock& clock) {
    Queue(ch, svc, std::move(hooks), clock).run();
}

} // namespace velmo::queue
