/*
 * Drives the two upload endpoints without a socket: hand-built multipart bodies go in, and the
 * tests compare the answer, the files left on disk and the commands queued for the player. An
 * endpoint first sees the request head and either answers at once or hands back a BodyReader. The
 * body is then written to that reader in pieces, and the exchange ends with finish(), or with
 * abandon() when a write is refused or the client is gone. A file must appear under its final
 * name, and be queued, after a complete form and not before.
 */
#include "web/upload.h"

#include "library_web_fixture.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>

using namespace velmo;
using namespace velmo::web;
using namespace velmo::webtest;
namespace fs = std::filesystem;

namespace {

// Goes into the Content-Type of head() and the delimiters of the bodies; the two have to agree.
// The mixed case matters, because kSong holds the same word with a different last letter case.
const std::string kBoundary = "xYzZY-boundary";

// The CRLF after the data belongs to the delimiter that follows, not to the file. No end marker is
// added, so the caller appends closing() to make a complete form.
std::string filePart(const std::string& name, const std::string& filename, const std::string& data) {
    return "--" + kBoundary + "\r\nContent-Disposition: form-data; name=\"" + name + "\"; filename=\"" + filename +
           "\"\r\nContent-Type: application/octet-stream\r\n\r\n" + data + "\r\n";
}
// Without a filename the part is a plain form value, which the endpoints don't take as a file even
// when it is named "file".
std::string fieldPart(const std::string& name, const std::string& value) {
    return "--" + kBoundary + "\r\nContent-Disposition: form-data; name=\"" + name + "\"\r\n\r\n" + value + "\r\n";
}
// The two dashes after the boundary mark the end of the form; a body that stops short of them
// counts as cut.
std::string closing() { return "--" + kBoundary + "--\r\n"; }

// FLAC-looking bytes with line ends and delimiter-like text inside.
const std::string kSong = std::string("fLaC\0\0\r\n--", 10) + kBoundary.substr(0, 5) + "\r\n\r\n--xYzZY-boundarY\n";

class Upload : public WebFixture {
protected:
    // The music folder is the one root, which makes it the upload target as long as UploadPath is
    // not set.
    Upload() { setRoots({root + "/music"}); }

    Request head(const std::string& method = "POST",
                 const std::string& contentType = "multipart/form-data; boundary=" + kBoundary) {
        Request r = request(method, "/upload");
        r.headers.emplace_back("content-type", contentType);
        return r;
    }
    // Runs the endpoint over the body fed in the given pieces: the answer,
    // and a 4xx answer when write() threw (after which abandon() runs, as
    // the server does).
    Answer run(decltype(&handleUpload) endpoint, const std::vector<std::string>& pieces, Request h = {}) {
        // An empty method means the caller passed no head of its own, so the valid default from
        // head() is used.
        if (h.method.empty()) h = head();
        auto v = endpoint(ctl, h);
        // A Response here means the head alone settled it, and none of the pieces is written.
        if (auto* r = std::get_if<Response>(&v)) return answer(*r);
        auto reader = std::move(std::get<std::unique_ptr<BodyReader>>(v));
        return feed(*reader, pieces);
    }
    static Answer feed(BodyReader& reader, const std::vector<std::string>& pieces) {
        try {
            for (const auto& p : pieces) reader.write(p);
        } catch (const HttpError& e) {
            reader.abandon();
            return answer(e.response());
        }
        // Outside the try on purpose of the check: a body that ends too early must come back from
        // finish() as an answer, and an exception from it would fail the test.
        return answer(reader.finish());
    }
    // The names in a folder, sorted; temporary files included.
    static std::vector<std::string> namesIn(const std::string& dir) {
        std::vector<std::string> out;
        std::error_code ec;
        // With the error code, a folder that doesn't exist gives an empty list instead of an
        // exception.
        for (const auto& e : fs::directory_iterator(dir, ec)) out.push_back(e.path().filename().string());
        std::sort(out.begin(), out.end());
        return out;
    }
    // Builds the expected value for sent(): one Add command per path, in the order of upload.
    std::vector<std::pair<int32_t, std::string>> adds(std::initializer_list<std::string> paths) {
        std::vector<std::pair<int32_t, std::string>> out;
        for (const auto& p : paths) out.emplace_back(QueueCmdAdd, p);
        return out;
    }
    std::string music() const { return root + "/music"; }
};

TEST_F(Upload, HeadChecksAnswerAtOnce) {
    // No pieces are fed. An endpoint that wrongly went on to read the body would answer
    // "unexpected end of body" instead, so these texts show that the head was checked first.
    EXPECT_EQ(run(handleUpload, {}, head("GET")), text(405, "POST required"));
    EXPECT_EQ(run(handleQueueAddFile, {}, head("PUT")), text(405, "POST required"));
    EXPECT_EQ(run(handleUpload, {}, head("POST", "text/plain")),
              text(400, "multipart: request Content-Type isn't multipart/form-data"));
    EXPECT_EQ(run(handleQueueAddFile, {}, head("POST", "multipart/form-data")),
              text(400, "multipart: no boundary in Content-Type"));
    setRoots({});
    EXPECT_EQ(run(handleUpload, {}, head()), text(400, "no upload path configured"));
    EXPECT_TRUE(drain().empty());
}

TEST_F(Upload, StoresIntoTheMusicFolderAndQueues) {
    // A plain field comes first and must be skipped; of the two file parts the first is stored and
    // the second ignored.
    const std::string body = fieldPart("note", "x") + filePart("file", "song.flac", kSong) +
                             filePart("file", "second.flac", "ignored") + closing();
    EXPECT_EQ(run(handleUpload, {body}), noContent());
    EXPECT_EQ(readFile(music() + "/song.flac"), kSong);
    EXPECT_EQ(namesIn(music()), std::vector<std::string>{"song.flac"}) << "only the first file part, no leftovers";
    struct stat st {};
    ASSERT_EQ(::stat((music() + "/song.flac").c_str(), &st), 0);
    // umask can't be read without setting it, so it is set to 0 and put back at once.
    const mode_t mask = ::umask(0);
    ::umask(mask);
    // The stored file must have the mode of an ordinarily created one: with a umask of 022 that is
    // 0644. A private mode left over from a temporary file would fail here.
    EXPECT_EQ(st.st_mode & 0777, 0666u & ~mask);
    EXPECT_EQ(sent(), adds({music() + "/song.flac"}));

    // A second upload of the same name replaces the first; UploadPath wins
    // over the music roots.
    EXPECT_EQ(run(handleUpload, {filePart("file", "C:/x/song.flac", "new") + closing()}), noContent());
    EXPECT_EQ(readFile(music() + "/song.flac"), "new");
    {
        // settings is shared state guarded by svc.mu, so the path is changed under the lock.
        std::lock_guard<std::mutex> g(svc.mu);
        settings.UploadPath = root + "/up/new";
    }
    // The directory part of the client's name is dropped: "../../a.mp3" lands as a.mp3 inside
    // UploadPath, just as "C:/x/song.flac" above became song.flac.
    EXPECT_EQ(run(handleUpload, {filePart("file", "../../a.mp3", "a") + closing()}), noContent());
    EXPECT_EQ(readFile(root + "/up/new/a.mp3"), "a");
    EXPECT_EQ(sent(), adds({music() + "/song.flac", root + "/up/new/a.mp3"}));
}

TEST_F(Upload, TemporaryUploadsGoToTheCacheAndAreMarked) {
    const std::string uploads = cacheDir() + "/uploads";
    {
        auto d = db();
        // A row that exists before its file is uploaded, with an mtime and a title that the upload
        // must not overwrite.
        ASSERT_TRUE(d->exec("INSERT INTO tracks (path, mtime, title) VALUES (?, 5, 'Known')", uploads + "/known.mp3"));
    }
    EXPECT_EQ(run(handleQueueAddFile, {filePart("file", "new.mp3", "n") + closing()}), noContent());
    EXPECT_EQ(run(handleQueueAddFile, {filePart("file", "known.mp3", "k") + closing()}), noContent());
    EXPECT_EQ(namesIn(uploads), (std::vector<std::string>{"known.mp3", "new.mp3"}));
    // Commands come in upload order, new.mp3 first, while the folder listing and the rows below
    // are sorted by name.
    EXPECT_EQ(sent(), adds({uploads + "/new.mp3", uploads + "/known.mp3"}));
    auto d = db();
    auto q = d->prepare("SELECT path, mtime, is_temp, COALESCE(title,'') FROM tracks ORDER BY path");
    std::vector<std::string> rows;
    while (q.step())
        rows.push_back(q.text(0) + " " + std::to_string(q.int64(1)) + " " + std::to_string(q.int64(2)) + " " +
                       q.text(3));
    // The known row keeps mtime 5 and its title and just gains the is_temp mark. The new file gets
    // a row with mtime 0 and no title, which COALESCE turns into an empty string.
    EXPECT_EQ(rows, (std::vector<std::string>{uploads + "/known.mp3 5 1 Known", uploads + "/new.mp3 0 1 "}));
}

TEST_F(Upload, RefusedFileNames) {
    // What counts is the part after the last slash. In these names it is empty ("", "/") or starts
    // with a dot ("dir/.x.mp3" gives ".x.mp3", "a/.." gives "..").
    for (const std::string name : {"", ".", "..", ".hidden.mp3", "dir/.x.mp3", "/", "a/..", "x/.."}) {
        EXPECT_EQ(run(handleUpload, {filePart("file", name, "data") + closing()}), text(400, "invalid file name"))
            << name;
    }
    // An encoded name (filename*) is refused the same way.
    const std::string encoded = "--" + kBoundary +
                                "\r\nContent-Disposition: form-data; name=\"file\"; filename*=UTF-8''a%00b.mp3\r\n\r\n"
                                "data\r\n" +
                                closing();
    // %00 decodes to a zero byte inside the name, so the check has to look at the decoded name.
    EXPECT_EQ(run(handleUpload, {encoded}), text(400, "invalid file name"));
    EXPECT_EQ(namesIn(music()), std::vector<std::string>{});
    EXPECT_TRUE(drain().empty());
}

TEST_F(Upload, BodiesWithoutAFilePartOrMalformed) {
    struct Case {
        std::string body;
        Answer want;
    } cases[] = {
        {fieldPart("file", "a value, not a file") + closing(), text(400, "multipart: no file part named \"file\"")},
        {filePart("other", "song.mp3", "x") + closing(), text(400, "multipart: no file part named \"file\"")},
        {closing(), text(400, "multipart: no file part named \"file\"")},
        {"", text(400, "multipart: unexpected end of body")},
        {"{\"not\":\"a form\"}", text(400, "multipart: unexpected end of body")},
        {"--" + kBoundary + "\r\nbroken header\r\n\r\n", text(400, "multipart: malformed part header")},
    };
    // The first three bodies are complete forms or end properly but hold no file part named
    // "file". The next two never reach a closing delimiter, and the last has a header line without
    // a colon.
    for (const auto& c : cases) EXPECT_EQ(run(handleUpload, {c.body}), c.want) << c.body;
    EXPECT_EQ(namesIn(music()), std::vector<std::string>{});
    EXPECT_TRUE(drain().empty());
}

// A cut upload, whether the client went away (abandon) or the body simply
// ended (finish), leaves no file, keeps the older copy and queues nothing.
TEST_F(Upload, CutUploadsLeaveNothing) {
    writeText(music() + "/song.mp3", "old copy");
    const std::string body = filePart("file", "song.mp3", std::string(100000, 'n')) + closing();
    // Byte 10 falls inside the first delimiter and 200 just after the file data begins at 126;
    // 50000 is in the middle of the data. Dropping the last three bytes leaves the closing
    // delimiter one dash short, so the whole file has arrived and must still not be stored.
    for (size_t cut : {size_t{10}, size_t{200}, size_t{50000}, body.size() - 3}) {
        auto v = handleUpload(ctl, head());
        auto reader = std::move(std::get<std::unique_ptr<BodyReader>>(v));
        reader->write(body.substr(0, cut));
        reader->abandon();
        EXPECT_EQ(namesIn(music()), std::vector<std::string>{"song.mp3"}) << "cut at " << cut;
        EXPECT_EQ(readFile(music() + "/song.mp3"), "old copy");

        // The same cut again, now with the body simply ending: finish() reports it, where
        // abandon() above had no answer to give.
        EXPECT_EQ(run(handleUpload, {body.substr(0, cut)}), text(400, "multipart: unexpected end of body"));
        EXPECT_EQ(namesIn(music()), std::vector<std::string>{"song.mp3"}) << "cut at " << cut;
        EXPECT_EQ(readFile(music() + "/song.mp3"), "old copy");
    }
    {
        // A reader dropped without a word cleans up too.
        auto v = handleUpload(ctl, head());
        // Neither finish() nor abandon() is called; the reader is destroyed with v at the end of
        // the block, and its destructor has to remove the partial file.
        std::get<std::unique_ptr<BodyReader>>(v)->write(body.substr(0, 50000));
    }
    EXPECT_EQ(namesIn(music()), std::vector<std::string>{"song.mp3"});
    EXPECT_TRUE(drain().empty());
}

TEST_F(Upload, SizeLimitCountsTheFileBytes) {
    const std::string folder = music();
    // Up to the limit and one byte beyond, the file fed in three writes.
    auto upload = [&](const std::string& data, uint64_t limit) {
        const std::string b = "--" + kBoundary +
                              "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"big.mp3\"\r\n\r\n" + data +
                              "\r\n" + closing();
        auto reader = makeUploadReader(ctl, folder, kBoundary, false, limit);
        // The file data starts at byte 85, so the three writes carry 5, 7 and the remaining data
        // bytes. The limit has to hold for their sum, not for a single write.
        return feed(*reader, {b.substr(0, 90), b.substr(90, 7), b.substr(97)});
    };
    EXPECT_EQ(upload(std::string(1000, 'x'), 1000), noContent());
    EXPECT_EQ(readFile(folder + "/big.mp3"), std::string(1000, 'x'));
    // One byte over the limit of 1000 is refused. The text names 2 GiB whatever limit was passed
    // in.
    EXPECT_EQ(upload(std::string(1001, 'y'), 1000), text(413, "upload larger than 2 GiB"));
    EXPECT_EQ(readFile(folder + "/big.mp3"), std::string(1000, 'x')) << "the refused upload replaced nothing";
    // The rest of the form has a bound of its own.
    auto reader = makeUploadReader(ctl, folder, kBoundary, false, 1000);
    // A 2 MiB plain field holds no file bytes, so the limit of 1000 doesn't apply to it. The form
    // also lacks its end, which would give a 400; the 413 shows that size was the reason.
    EXPECT_EQ(feed(*reader, {fieldPart("pad", std::string(2u << 20, 'p'))}), text(413, "upload larger than 2 GiB"));
    EXPECT_EQ(namesIn(folder), std::vector<std::string>{"big.mp3"});
    // Of the three uploads, the one that was accepted queued a command.
    EXPECT_EQ(sent(), adds({folder + "/big.mp3"}));
}

// The body cut into two writes at every offset stores the same bytes.
TEST_F(Upload, WritesSplitAtEveryOffset) {
    const std::string body = fieldPart("a", "b") + filePart("file", "s.flac", kSong) + closing();
    // Both ends are included, so an empty first or last piece is tried too. The cuts in between
    // pass through the delimiters, the part headers and the delimiter-like text inside kSong.
    for (size_t cut = 0; cut <= body.size(); ++cut) {
        ASSERT_EQ(run(handleUpload, {body.substr(0, cut), body.substr(cut)}), noContent()) << "cut at " << cut;
        ASSERT_EQ(readFile(music() + "/s.flac"), kSong) << "cut at " << cut;
    }
    EXPECT_EQ(namesIn(music()), std::vector<std::string>{"s.flac"});
    EXPECT_EQ(drain().size(), 8u) << "the command queue holds 8; the rest were dropped without waiting";
}

TEST_F(Upload, FolderThatCannotBeMade) {
    // A regular file where a parent folder is needed, so creating afile/sub fails with "Not a
    // directory".
    writeText(root + "/afile", "");
    {
        std::lock_guard<std::mutex> g(svc.mu);
        settings.UploadPath = root + "/afile/sub";
    }
    // The system's error text reaches the client along with the path, and nothing is queued.
    EXPECT_EQ(run(handleUpload, {filePart("file", "a.mp3", "a") + closing()}),
              text(400, "mkdir " + root + "/afile/sub: Not a directory"));
    EXPECT_TRUE(drain().empty());
}

} // namespace
