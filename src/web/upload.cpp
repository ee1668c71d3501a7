#include "web/upload.h"

#include "control/add_path.h"
#include "core/error.h"
#include "core/files.h"
#include "core/log.h"
#include "core/text.h"
#include "library/library.h"
#include "web/multipart.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <random>

namespace velmo::web {

namespace {

// What a form carries beside the file: part headers, small fields.
constexpr uint64_t kMaxFormOverhead = uint64_t{1} << 20;

std::string errnoText(int e) { return std::strerror(e); }

// The file part's name reduced to its last path element; "" when that is
// not a name to store a file under (empty, hidden, "." or "..", or holding
// a NUL the file system cannot take).
std::string storedName(std::string_view sent) {
    while (!sent.empty() && sent.back() == '/') sent.remove_suffix(1);
    const size_t slash = sent.rfind('/');
    if (slash != std::string_view::npos) sent.remove_prefix(slash + 1);
    if (sent.empty() || sent.front() == '.' || sent.find('\0') != std::string_view::npos) return {};
    return std::string(sent);
}

class UploadReader final : public BodyReader, private MultipartParser::Events {
public:
    UploadReader(control::Control& c, std::string folder, std::string boundary, bool temporary, uint64_t maxBytes)
        : c_(c), folder_(std::move(folder)), parser_(std::move(boundary), *this), temporary_(temporary),
          maxBytes_(maxBytes) {}
    ~UploadReader() override { discard(); }

    void write(std::string_view data) override {
        bodyBytes_ += data.size();
        if (bodyBytes_ > maxBytes_ + kMaxFormOverhead) throw HttpError(413, "upload larger than 2 GiB");
        try {
            parser_.write(data);
        } catch (const HttpError&) {
            throw;
        } catch (const Error& e) {
            throw HttpError(400, e.what());
        }
    }

    Response finish() override {
        try {
            parser_.finish();
            if (state_ != FileState::Complete) throw HttpError(400, "multipart: no file part named \"file\"");
            if (::fsync(fd_.get()) != 0) throw HttpError(500, "sync " + target_ + ": " + errnoText(errno));
            if (::close(fd_.release()) != 0) throw HttpError(500, "close " + target_ + ": " + errnoText(errno));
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
        control::addPathToQueue(c_.service(), target_, c_.jobs());
        return Response::noContent();
    }

    void abandon() noexcept override { discard(); }

private:
    enum class FileState { None, Writing, Complete };

    void partBegin(const PartHead& head) override {
        if (state_ != FileState::None || head.name != "file" || !head.hasFilename) return;
        const std::string name = storedName(head.filename);
        if (name.empty()) throw HttpError(400, "invalid file name");
        try {
            makeDirs(folder_, 0755);
        } catch (const Error& e) {
            throw HttpError(400, e.what());
        }
        target_ = joinPath(folder_, name);
        openTemp();
        state_ = FileState::Writing;
    }

    void partData(std::string_view data) override {
        if (state_ != FileState::Writing) return;
        fileBytes_ += data.size();
        if (fileBytes_ > maxBytes_) throw HttpError(413, "upload larger than 2 GiB");
        while (!data.empty()) {
            const ssize_t n = ::write(fd_.get(), data.data(), data.size());
            if (n < 0) {
                if (errno == EINTR) continue;
                throw HttpError(500, "write " + target_ + ": " + errnoText(errno));
            }
            data.remove_prefix(static_cast<size_t>(n));
        }
    }

    void partEnd() override {
        if (state_ == FileState::Writing) state_ = FileState::Complete;
    }

    // A hidden name of its own in the target folder: browsing skips it, no
    // upload can be named like it, and the rename into place cannot cross
    // file systems. Created 0666 less the umask, as the stored file ends up.
    void openTemp() {
        std::random_device rd;
        for (int attempt = 0; attempt < 16; ++attempt) {
            char name[32];
            std::snprintf(name, sizeof name, ".upload-%08x%08x", rd(), rd());
            std::string path = joinPath(folder_, name);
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
    uint64_t bodyBytes_ = 0;
    uint64_t fileBytes_ = 0;
    FileState state_ = FileState::None;
    UniqueFd fd_;
    std::string temp_;    // "" once renamed or removed
    std::string target_;
};

std::variant<Response, std::unique_ptr<BodyReader>> startUpload(control::Control& c, const Request& head,
                                                                const std::string& folder, bool temporary) {
    std::string boundary;
    try {
        boundary = MultipartParser::boundaryOf(head.header("content-type"));
    } catch (const Error& e) {
        return Response::text(400, e.what());
    }
    return makeUploadReader(c, folder, std::move(boundary), temporary);
}

} // namespace

std::unique_ptr<BodyReader> makeUploadReader(control::Control& c, std::string folder, std::string boundary,
                                             bool temporary, uint64_t maxBytes) {
    return std::make_unique<UploadReader>(c, std::move(folder), std::move(boundary), temporary, maxBytes);
}

std::variant<Response, std::unique_ptr<BodyReader>> handleUpload(control::Control& c, const Request& head) {
    if (head.method != "POST") return Response::text(405, "POST required");
    std::string folder;
    {
        auto& svc = c.service();
        std::lock_guard<std::mutex> g(svc.mu);
        if (svc.settings) {
            folder = svc.settings->UploadPath;
            if (folder.empty() && !svc.settings->MusicPaths.empty()) folder = svc.settings->MusicPaths.front().Path;
        }
    }
    if (folder.empty()) return Response::text(400, "no upload path configured");
    return startUpload(c, head, folder, false);
}

std::variant<Response, std::unique_ptr<BodyReader>> handleQueueAddFile(control::Control& c, const Request& head) {
    if (head.method != "POST") return Response::text(405, "POST required");
    return startUpload(c, head, joinPath(cacheDir(), "uploads"), true);
}

} // namespace velmo::web
