#include "web/upload.h"

#include "control/add_path.h"
#include "core/error.h"
#include "core/files.h"
#include "core/log.h"
#include "core/json.h"
#include "core/settings.h"
#include "core/text.h"
#include "decode/audio_reader.h"
#include "library/library.h"
#include "queue/session.h"
#include "web/confine.h"
#include "web/multipart.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <optional>
#include <random>
#include <set>

namespace velmo::web {

namespace {

// What a form carries beside the file: part headers, small fields.
constexpr uint64_t kMaxFormOverhead = uint64_t{1} << 20;

// How much of the body a refused upload still reads (and throws away), so
// that the client, still sending, gets to read the answer; a longer body is
// cut off with the same answer in plain text.
constexpr uint64_t kMaxDrainBytes = uint64_t{16} << 20;
// How often, in bytes written, the quota and the free space are looked at
// again while an upload streams in (others may be writing at the same time).
constexpr uint64_t kRecheckEvery = uint64_t{4} << 20;

std::string errnoText(int e) { return std::strerror(e); }

// The file part's name reduced to its last path element; "" when that is
// not a name to store a file under (empty, hidden, "." or ".."), or holds a
// control character: a NUL the file system cannot take, a line break that
// would split the entry in session.m3u and a log line in two.
std::string storedName(std::string_view sent) {
    while (!sent.empty() && sent.back() == '/') sent.remove_suffix(1);
    const size_t slash = sent.rfind('/');
    if (slash != std::string_view::npos) sent.remove_prefix(slash + 1);
    if (sent.empty() || sent.front() == '.') return {};
    for (const char ch : sent) {
        const auto u = static_cast<unsigned char>(ch);
        if (u < 0x20 || u == 0x7f) return {};
    }
    return std::string(sent);
}

// The bytes held by the regular files directly in dir (uploads are never
// stored below it; a link counts as itself). 0 when it cannot be read.
uint64_t folderBytes(const std::string& dir) {
    DIR* d = ::opendir(dir.c_str());
    if (!d) return 0;
    uint64_t sum = 0;
    while (struct dirent* e = ::readdir(d)) {
        if (e->d_type != DT_REG && e->d_type != DT_UNKNOWN) continue;
        struct stat st {};
        if (::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode))
            sum += static_cast<uint64_t>(st.st_size);
    }
    ::closedir(d);
    return sum;
}

bool isPlaylist(const std::string& path) {
    const std::string ext = toLower(decode::pathExtension(path));
    return ext == ".m3u" || ext == ".m3u8";
}

// An error answer a script can read: {"error": message} plus the figures.
Response storageRefusal(const std::string& message, const UploadLimits& limits) {
    json::Value v = json::Value::object();
    v.set("error", message)
        .set("quotaMB", static_cast<int64_t>(limits.quotaBytes >> 20))
        .set("usedMB", static_cast<int64_t>(usedUploadBytes(limits) >> 20));
    return Response::json(json::write(v), 507);
}

class UploadReader final : public BodyReader, private MultipartParser::Events {
public:
    UploadReader(control::Control& c, std::string folder, std::string boundary, bool temporary, uint64_t maxBytes,
                 UploadLimits limits)
        : c_(c), folder_(std::move(folder)), parser_(std::move(boundary), *this), temporary_(temporary),
          maxBytes_(maxBytes), limits_(std::move(limits)) {}
    ~UploadReader() override { discard(); }

    void write(std::string_view data) override {
        bodyBytes_ += data.size();
        if (bodyBytes_ > maxBytes_ + kMaxFormOverhead) throw HttpError(413, "upload larger than 2 GiB");
        if (refusal_) {
            drained_ += data.size();
            if (drained_ > kMaxDrainBytes) throw HttpError(refusal_->status, refusalText_);
            return;
        }
        try {
            parser_.write(data);
        } catch (const HttpError&) {
            throw;
        } catch (const Error& e) {
            throw HttpError(400, e.what());
        }
    }

    Response finish() override {
        if (refusal_) return *refusal_;
        try {
            parser_.finish();
            if (state_ != FileState::Complete) throw HttpError(400, "multipart: no file part named \"file\"");
            if (::fsync(fd_.get()) != 0) throw HttpError(500, "sync " + target_ + ": " + errnoText(errno));
            if (::close(fd_.release()) != 0) throw HttpError(500, "close " + target_ + ": " + errnoText(errno));
            if (isPlaylist(target_)) checkPlaylistReach();
            if (::rename(temp_.c_str(), target_.c_str()) != 0)
                throw HttpError(400, "rename " + target_ + ": " + errnoText(errno));
            temp_.clear();
        } catch (const HttpError& e) {
            discard();
            return e.response();
        } catch (const Error& e) {
            discard();
            return Response::text(400, e.what());
        }
        if (temporary_) markTemporary(target_);
        // A playlist is opened into its entries; the file itself is never
        // queued, so a temporary one goes with the start-up sweep.
        if (!temporary_ || isPlaylist(target_)) {
            control::addPathToQueue(c_.service(), target_, c_.jobs());
            return Response::noContent();
        }
        // A temporary file nobody queued would never be deleted: when the
        // queue has no room for it, it goes again and the client hears so.
        try {
            control::sendQueueCmd(c_.service(), {QueueCmdAdd, target_, false, c_.noAutoplay()},
                                  control::kCommandWait);
        } catch (const control::QueueBusy& e) {
            removeTemporaryUpload(target_);
            return Response::text(503, e.what());
        }
        c_.jobs().post([p = target_] { control::enqueueForEnrichment(p); });
        return Response::noContent();
    }

    void abandon() noexcept override { discard(); }

private:
    enum class FileState { None, Writing, Complete };

    void partBegin(const PartHead& head) override {
        if (refusal_ || state_ != FileState::None || head.name != "file" || !head.hasFilename) return;
        const std::string name = storedName(head.filename);
        if (name.empty()) throw HttpError(400, "invalid file name");
        try {
            makeDirs(folder_, 0755);
        } catch (const Error& e) {
            throw HttpError(400, e.what());
        }
        target_ = joinPath(folder_, name);
        if (checkStorage(0)) return;
        openTemp();
        state_ = FileState::Writing;
    }

    void partData(std::string_view data) override {
        if (refusal_ || state_ != FileState::Writing) return;
        fileBytes_ += data.size();
        if (fileBytes_ > maxBytes_) throw HttpError(413, "upload larger than 2 GiB");
        // The quota is counted from the last look at the folders plus what
        // was written since, and looked at again every few MiB.
        if (usedAtCheck_ + (fileBytes_ - fileBytesAtCheck_) > limits_.quotaBytes ||
            fileBytes_ - fileBytesAtCheck_ >= kRecheckEvery) {
            if (checkStorage(data.size())) return;
        }
        while (!data.empty()) {
            const ssize_t n = ::write(fd_.get(), data.data(), data.size());
            if (n < 0) {
                if (errno == EINTR) continue;
                if (errno == ENOSPC || errno == EDQUOT) {
                    refuse(name() + ": no space left on the device");
                    return;
                }
                throw HttpError(500, "write " + target_ + ": " + errnoText(errno));
            }
            data.remove_prefix(static_cast<size_t>(n));
        }
    }

    void partEnd() override {
        if (!refusal_ && state_ == FileState::Writing) state_ = FileState::Complete;
    }

    std::string name() const { return "upload " + target_; }

    // True (and the upload refused) when the folders hold the quota already
    // or the file system is down to its reserve; `more` is about to be
    // written and counts as written.
    bool checkStorage(uint64_t more) {
        const uint64_t used = usedUploadBytes(limits_);
        usedAtCheck_ = used + more;
        fileBytesAtCheck_ = fileBytes_;
        if (used + more > limits_.quotaBytes) {
            refuse(name() + ": upload quota of " + std::to_string(limits_.quotaBytes >> 20) +
                   " MiB reached (setting uploadQuotaMB)");
            return true;
        }
        if (const std::string shortage = spaceShortage(folder_, more); !shortage.empty()) {
            refuse(name() + ": " + shortage);
            return true;
        }
        return false;
    }

    // The partial file goes at once; the rest of the body is read and
    // dropped (up to a bound) so that the client reads the answer.
    void refuse(const std::string& message) {
        discard();
        state_ = FileState::None;
        refusalText_ = message;
        refusal_ = storageRefusal(message, limits_);
        logWarn("http: {}", message);
    }

    // A playlist sent from a browser may name only what the remote serves:
    // queued, it would publish the tags and covers of whatever it lists.
    // Read back from the stored bytes, its entries taken as the queue will
    // take them (relative ones from the playlist's folder).
    void checkPlaylistReach() {
        std::vector<std::string> lines;
        try {
            UniqueFd fd = openRegularFile(temp_);
            const std::string text = readAll(fd.get(), temp_, queue::kMaxPlaylistBytes);
            if (text.size() > queue::kMaxPlaylistBytes) return;  // the queue's reader refuses it whole
            lines = queue::m3uLines(text);
        } catch (const Error&) {
            return;  // unreadable as a playlist: nothing of it is queued
        }
        const std::vector<std::string> served = servedFolders(c_);
        for (const auto& l : lines) {
            const std::string entry = l.front() == '/' ? l : joinPath(folder_, l);
            if (reachesOutside(entry, served)) {
                logWarn("http: {}: entry {} outside the served folders", name(), quote(l));
                throw HttpError(403, "playlist names files outside the served folders");
            }
        }
    }

    // A hidden name of its own in the target folder: browsing skips it, no
    // upload can be named like it, and the rename into place cannot cross
    // file systems. Created 0666 less the umask, as the stored file ends up.
    void openTemp() {
        std::random_device rd;
        for (int attempt = 0; attempt < 16; ++attempt) {
            char tmpName[32];
            std::snprintf(tmpName, sizeof tmpName, ".upload-%08x%08x", rd(), rd());
            std::string path = joinPath(folder_, tmpName);
            const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
            if (fd >= 0) {
                fd_.reset(fd);
                temp_ = std::move(path);
                return;
            }
            if (errno != EEXIST) throw HttpError(400, "open " + target_ + ": " + errnoText(errno));
        }
        throw HttpError(400, "open " + target_ + ": no free temporary name");
    }

    // Can be called repeatedly, and does nothing once the file has been renamed.
    void discard() noexcept {
        fd_.reset();
        if (!temp_.empty()) {
            ::unlink(temp_.c_str());
            temp_.clear();
        }
    }

    // The row keeps the file out of the album lists and gets it deleted
    // when it leaves the queue. The upload itself succeeded, so a failure
    // here is logged and the file still plays.
    static void markTemporary(const std::string& path) {
        try {
            auto db = library::openLibrary();
            db->exec("INSERT OR IGNORE INTO tracks (path, mtime, is_temp) VALUES (?, 0, 1)", path);
            db->exec("UPDATE tracks SET is_temp=1 WHERE path=?", path);
        } catch (const Error& e) {
            logWarn("http: upload {}: not marked temporary: {}", path, e.what());
        }
    }

    control::Control& c_;
    const std::string folder_;
    MultipartParser parser_;
    const bool temporary_;
    const uint64_t maxBytes_;
    const UploadLimits limits_;
    uint64_t bodyBytes_ = 0;
    uint64_t fileBytes_ = 0;
    uint64_t usedAtCheck_ = 0;       // the folders' bytes at the last look
    uint64_t fileBytesAtCheck_ = 0;  // fileBytes_ then
    FileState state_ = FileState::None;
    UniqueFd fd_;
    std::string temp_;    // "" once renamed or removed
    std::string target_;
    std::optional<Response> refusal_;  // the answer once the storage refused the upload
    std::string refusalText_;
    uint64_t drained_ = 0;
};

std::variant<Response, std::unique_ptr<BodyReader>> startUpload(control::Control& c, const Request& head,
                                                                const std::string& folder, bool temporary) {
    std::string boundary;
    try {
        boundary = MultipartParser::boundaryOf(head.header("content-type"));
    } catch (const Error& e) {
        return Response::text(400, e.what());
    }
    UploadLimits limits = uploadLimits(c);
    // A declared length that cannot fit is refused before a byte is read.
    uint64_t declared = 0;
    const std::string len = head.header("content-length");
    if (!len.empty() && std::all_of(len.begin(), len.end(), [](char ch) { return ch >= '0' && ch <= '9'; }) &&
        len.size() < 19)
        declared = std::stoull(len);
    if (declared > kMaxFormOverhead) {
        const uint64_t file = declared - kMaxFormOverhead;
        if (usedUploadBytes(limits) + file > limits.quotaBytes)
            return storageRefusal("upload to " + folder + ": upload quota of " +
                                      std::to_string(limits.quotaBytes >> 20) + " MiB reached (setting uploadQuotaMB)",
                                  limits);
        if (const std::string shortage = spaceShortage(folder, file); !shortage.empty())
            return storageRefusal("upload to " + folder + ": " + shortage, limits);
    }
    return std::make_unique<UploadReader>(c, folder, std::move(boundary), temporary, kMaxUploadBytes,
                                          std::move(limits));
}

// The folder POST /upload stores into: UploadPath, else the first root.
std::string keptUploadFolder(const Settings& s) {
    if (!s.UploadPath.empty()) return s.UploadPath;
    return s.MusicPaths.empty() ? std::string() : s.MusicPaths.front().Path;
}

} // namespace

std::string temporaryUploadFolder() { return joinPath(cacheDir(), "uploads"); }

UploadLimits uploadLimits(control::Control& c) {
    UploadLimits l;
    int mb = kDefaultUploadQuotaMB;
    {
        auto& svc = c.service();
        std::lock_guard<std::mutex> g(svc.mu);
        if (svc.settings) {
            l.keptFolder = keptUploadFolder(*svc.settings);
            mb = svc.settings->UploadQuotaMB;
        }
    }
    if (mb <= 0) mb = kDefaultUploadQuotaMB;
    l.quotaBytes = static_cast<uint64_t>(mb) << 20;
    l.temporaryFolder = temporaryUploadFolder();
    return l;
}

uint64_t usedUploadBytes(const UploadLimits& l) {
    uint64_t used = l.keptFolder.empty() ? 0 : folderBytes(l.keptFolder);
    if (resolvedPath(l.temporaryFolder) != resolvedPath(l.keptFolder) || l.keptFolder.empty())
        used += folderBytes(l.temporaryFolder);
    return used;
}

std::string spaceShortage(const std::string& folder, uint64_t more) {
    struct statvfs fs {};
    if (::statvfs(folder.c_str(), &fs) != 0) return {};  // the write itself will tell
    const uint64_t unit = fs.f_frsize ? fs.f_frsize : fs.f_bsize;
    const uint64_t total = static_cast<uint64_t>(fs.f_blocks) * unit;
    const uint64_t avail = static_cast<uint64_t>(fs.f_bavail) * unit;
    const uint64_t reserve = std::min<uint64_t>(total / 20, kMaxFreeSpaceReserve);
    if (avail >= more && avail - more >= reserve) return {};
    return "not enough free space (" + std::to_string(avail >> 20) + " MiB free, " +
           std::to_string(reserve >> 20) + " MiB kept free)";
}

void removeTemporaryUploads(const std::vector<std::string>& paths) {
    if (paths.empty()) return;
    try {
        auto db = library::openLibrary();
        const bool inTx = paths.size() > 1 && db->exec("BEGIN");
        for (const auto& p : paths) db->exec("DELETE FROM tracks WHERE path=? AND COALESCE(is_temp,0)=1", p);
        if (inTx) db->exec("COMMIT");
    } catch (const Error& e) {
        logWarn("http: temporary uploads: rows not removed: {}", e.what());
    }
    for (const auto& p : paths)
        if (::unlink(p.c_str()) != 0 && errno != ENOENT)
            logWarn("http: temporary upload {}: not removed: {}", p, errnoText(errno));
}

void removeTemporaryUpload(const std::string& path) { removeTemporaryUploads({path}); }

size_t sweepTemporaryUploads(bool sessionRestored) {
    const std::string dir = temporaryUploadFolder();
    std::set<std::string> kept;
    if (sessionRestored) {
        try {
            for (auto& p : queue::readM3U(joinPath(configDir(), "session.m3u"))) kept.insert(cleanPath(p));
        } catch (const NotFoundError&) {
        } catch (const Error& e) {
            // Unreadable: what it names cannot be told, so nothing goes.
            logWarn("uploads: not swept: {}", e.what());
            return 0;
        }
    }
    DIR* d = ::opendir(dir.c_str());
    if (!d) return 0;
    // Files written from now on belong to this run's uploads.
    const time_t started = std::time(nullptr);
    std::vector<std::string> gone;
    while (struct dirent* e = ::readdir(d)) {
        const std::string n = e->d_name;
        if (n == "." || n == "..") continue;
        struct stat st {};
        if (::fstatat(::dirfd(d), n.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || S_ISDIR(st.st_mode)) continue;
        if (st.st_mtime >= started - 1) continue;
        const std::string full = joinPath(dir, n);
        if (!kept.count(full)) gone.push_back(full);
    }
    ::closedir(d);
    removeTemporaryUploads(gone);
    if (!gone.empty()) logf("uploads: removed {} temporary uploads the queue no longer holds", gone.size());
    return gone.size();
}

std::unique_ptr<BodyReader> makeUploadReader(control::Control& c, std::string folder, std::string boundary,
                                             bool temporary, uint64_t maxBytes) {
    return std::make_unique<UploadReader>(c, std::move(folder), std::move(boundary), temporary, maxBytes,
                                          uploadLimits(c));
}

std::variant<Response, std::unique_ptr<BodyReader>> handleUpload(control::Control& c, const Request& head) {
    if (head.method != "POST") return Response::text(405, "POST required");
    std::string folder;
    {
        auto& svc = c.service();
        std::lock_guard<std::mutex> g(svc.mu);
        if (svc.settings) folder = keptUploadFolder(*svc.settings);
    }
    if (folder.empty()) return Response::text(400, "no upload path configured");
    return startUpload(c, head, folder, false);
}

std::variant<Response, std::unique_ptr<BodyReader>> handleQueueAddFile(control::Control& c, const Request& head) {
    if (head.method != "POST") return Response::text(405, "POST required");
    return startUpload(c, head, temporaryUploadFolder(), true);
}

} // namespace velmo::web
