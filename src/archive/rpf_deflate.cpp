// Every zlib stream of the archives: one guard owns each, with the settings
// written once.

#include "archive/rpf_deflate.hpp"

#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <span>
#include <string>

#include "archive/rpf_archive_out.hpp"
#include "util/error.hpp"

namespace qvk::rpf::detail {

namespace {

// zlib counts in uInt; anything larger is handed over in slices.
constexpr std::size_t MAX_CHUNK = std::size_t{1} << 30;

uInt chunk_of(std::size_t n) { return static_cast<uInt>(std::min(n, MAX_CHUNK)); }

// One raw stream of zlib over the input `data`, ended on every path out.
// Compressing: level 9, window bits -15, memory level 8, default strategy,
// the settings every compressed entry is written with.
class ZStream {
public:
    enum class Kind { deflate, inflate };

    ZStream(Kind kind, ByteView data) : kind_(kind), in_left_(data.size()) {
        std::memset(&zs_, 0, sizeof zs_);
        if (kind_ == Kind::deflate) {
            if (deflateInit2(&zs_, 9, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK)
                throw RuntimeError("deflateInit2 failed");
        } else if (inflateInit2(&zs_, -15) != Z_OK) {
            throw RuntimeError("inflateInit2 failed");
        }
        zs_.next_in = const_cast<Bytef*>(data.data());
        zs_.avail_in = 0;
    }
    ~ZStream() {
        if (kind_ == Kind::deflate)
            deflateEnd(&zs_);
        else
            inflateEnd(&zs_);
    }
    ZStream(const ZStream&) = delete;
    ZStream& operator=(const ZStream&) = delete;

    z_stream* operator->() { return &zs_; }
    z_stream* get() { return &zs_; }
    // Hands zlib the next slice of the input once it has taken the last.
    void refill() {
        if (zs_.avail_in == 0 && in_left_ > 0) {
            zs_.avail_in = chunk_of(in_left_);
            in_left_ -= zs_.avail_in;
        }
    }
    // Whether every slice has been handed over.
    bool all_given() const { return in_left_ == 0; }
    // Makes `more` the input, once zlib has taken all of the last.
    void give(ByteView more) {
        zs_.next_in = const_cast<Bytef*>(more.data());
        zs_.avail_in = 0;
        in_left_ = more.size();
    }

private:
    Kind kind_;
    std::size_t in_left_;
    z_stream zs_;
};

// Compresses the input `zs` holds into the room `out` hands out:
// out.room() gives where the next bytes may go, out.took(n) is told how
// many went there. With `finish`, to the end of the stream; without, until
// zlib has taken all the input (the stream goes on with the next). False
// when `out` hands out no more room: the caller wants no more of it. The
// stream's bytes do not depend on how its input is cut into pieces.
template <class Out>
bool deflate_into(ZStream& zs, Out& out, bool finish) {
    while (true) {
        zs.refill();
        if (!finish && zs->avail_in == 0 && zs.all_given()) return true;
        const std::span<std::uint8_t> room = out.room();
        if (room.empty()) return false;
        zs->next_out = room.data();
        zs->avail_out = chunk_of(room.size());
        const uInt avail = zs->avail_out;
        const int rc = ::deflate(zs.get(), finish && zs.all_given() ? Z_FINISH : Z_NO_FLUSH);
        if (rc != Z_OK && rc != Z_BUF_ERROR && rc != Z_STREAM_END)
            throw RuntimeError("deflate failed");
        out.took(avail - zs->avail_out);
        if (rc == Z_STREAM_END) return true;
    }
}

template <class Out>
void deflate_stream(ByteView data, Out& out) {
    ZStream zs(ZStream::Kind::deflate, data);
    deflate_into(zs, out, true);
}

// A growable byte buffer whose memory is not value-initialised: every byte
// below size() is written once, and pages above it are never touched, so
// reserving a generous upper bound costs nothing.
class Image {
public:
    explicit Image(std::size_t capacity) { reserve(capacity); }
    std::uint8_t* data() { return data_.get(); }
    ByteView view() const { return {data_.get(), size_}; }
    std::size_t size() const { return size_; }
    std::size_t capacity() const { return capacity_; }
    // Room for at least `capacity` bytes; the content below size() is kept.
    void reserve(std::size_t capacity) {
        if (capacity <= capacity_) return;
        const std::size_t cap = std::max(capacity, capacity_ * 2);
        std::unique_ptr<std::uint8_t[]> bigger(new std::uint8_t[cap]);
        if (size_ > 0) std::memcpy(bigger.get(), data_.get(), size_);
        data_ = std::move(bigger);
        capacity_ = cap;
    }
    void append(ByteView bytes) {
        reserve(size_ + bytes.size());
        if (!bytes.empty()) std::memcpy(data_.get() + size_, bytes.data(), bytes.size());
        size_ += bytes.size();
    }
    // Sets the size after bytes were written in place below capacity.
    void grow_to(std::size_t size) { size_ = size; }

private:
    std::unique_ptr<std::uint8_t[]> data_;
    std::size_t size_ = 0;
    std::size_t capacity_ = 0;
};

// zlib's own bound for these settings is n + n/4096 + n/16384 + n/2^25 + 7.
std::uint64_t deflate_upper_bound(std::uint64_t n) { return n + n / 1024 + 64; }

// Deflates straight into an Image, growing it should the bound not hold,
// and handing out no room past `cap` bytes.
struct ImageRoom {
    Image& image;
    std::size_t used;
    std::uint64_t cap = UINT64_MAX;

    std::span<std::uint8_t> room() {
        if (used >= cap) return {};
        if (used == image.capacity()) {
            // reserve() keeps only the bytes below size(): count the stream
            // written so far in first, or the move would drop it.
            image.grow_to(used);
            image.reserve(image.capacity() * 2);
        }
        const std::size_t free = image.capacity() - used;
        return {image.data() + used,
                static_cast<std::size_t>(std::min<std::uint64_t>(free, cap - used))};
    }
    void took(std::size_t n) { used += n; }
};

// Deflates straight into the buffer of an archive being written. The
// stream's bytes do not depend on how the output is cut into pieces.
struct OutRoom {
    ArchiveOut& out;
    std::uint32_t* crc = nullptr;
    std::uint64_t cap = UINT64_MAX;  // no room is handed out past it
    std::uint64_t total = 0;
    std::uint8_t* last = nullptr;  // where the room handed out begins

    std::span<std::uint8_t> room() {
        if (total >= cap) return {};
        const std::span<std::uint8_t> r =
            out.room(static_cast<std::size_t>(std::min<std::uint64_t>(MAX_CHUNK, cap - total)));
        last = r.data();
        return r;
    }
    void took(std::size_t n) {
        if (crc != nullptr) *crc = crc32_of(ByteView(last, n), *crc);
        out.took(n);
        total += n;
    }
};

}  // namespace

Bytes deflate_after(ByteView prefix, ByteView data) {
    // Room for the whole stream up front, so the single finishing call
    // completes; ImageRoom still grows the buffer rather than trust that.
    Image work(prefix.size() + static_cast<std::size_t>(deflate_upper_bound(data.size())));
    work.append(prefix);
    ImageRoom room{work, work.size()};
    deflate_stream(data, room);
    work.grow_to(room.used);
    const ByteView v = work.view();
    return Bytes(v.data(), v.data() + v.size());
}

Bytes deflate(ByteView data) { return deflate_after({}, data); }

namespace {

// Room for `limit` + 2 bytes: a stream that ends within limit + 1 bytes
// leaves room unused, so zlib reports its end in the same call, and one
// that fills the room is longer than limit + 1 bytes.
std::uint64_t cap_of(std::uint64_t limit) {
    return limit >= UINT64_MAX - 2 ? UINT64_MAX : limit + 2;
}

}  // namespace

Bytes deflate_after_within(ByteView prefix, ByteView data, std::uint64_t limit) {
    const std::uint64_t cap = cap_of(limit);
    if (prefix.size() >= cap) return Bytes(prefix.data(), prefix.data() + cap);
    const std::uint64_t bound = prefix.size() + deflate_upper_bound(data.size());
    Image work(static_cast<std::size_t>(std::min(bound, cap)));
    work.append(prefix);
    ImageRoom room{work, work.size(), cap};
    deflate_stream(data, room);
    work.grow_to(room.used);
    const ByteView v = work.view();
    return Bytes(v.data(), v.data() + v.size());
}

struct DeflateWithin::State {
    Image work;
    ImageRoom room;
    ZStream zs;
    bool cut = false;

    State(ByteView prefix, std::uint64_t cap, std::uint64_t size_hint)
        : work(static_cast<std::size_t>(
              std::min(cap, prefix.size() + deflate_upper_bound(size_hint)))),
          room{work, 0, cap},
          zs(ZStream::Kind::deflate, {}) {
        work.append(ByteView(prefix).first(
            static_cast<std::size_t>(std::min<std::uint64_t>(prefix.size(), cap))));
        room.used = work.size();
        cut = prefix.size() >= cap;
    }
};

DeflateWithin::DeflateWithin(ByteView prefix, std::uint64_t limit, std::uint64_t size_hint)
    : s_(std::make_unique<State>(prefix, cap_of(limit), size_hint)) {}

DeflateWithin::~DeflateWithin() = default;

bool DeflateWithin::add(ByteView piece) {
    if (s_->cut) return false;
    s_->zs.give(piece);
    s_->cut = !deflate_into(s_->zs, s_->room, false);
    return !s_->cut;
}

Bytes DeflateWithin::finish() {
    if (!s_->cut) {
        s_->zs.give({});
        deflate_into(s_->zs, s_->room, true);
    }
    s_->work.grow_to(s_->room.used);
    const ByteView v = s_->work.view();
    return Bytes(v.data(), v.data() + v.size());
}

std::uint64_t deflate_to(ArchiveOut& out, ByteView data, std::uint32_t* crc, std::uint64_t limit) {
    if (crc != nullptr) *crc = 0;
    OutRoom room{out, crc, cap_of(limit)};
    deflate_stream(data, room);
    return room.total;
}

std::string stored_length_text(std::uint64_t n, std::uint64_t limit) {
    if (limit < UINT64_MAX - 1 && n > limit + 1) return "more than " + std::to_string(limit + 1);
    return std::to_string(n);
}

std::uint32_t crc32_of(ByteView data, std::uint32_t crc) {
    // zlib takes at most a uInt at a time.
    constexpr std::size_t STEP = std::size_t{1} << 30;
    uLong c = crc;
    for (std::size_t at = 0; at < data.size(); at += STEP) {
        const std::size_t n = std::min(STEP, data.size() - at);
        c = ::crc32(c, data.data() + at, static_cast<uInt>(n));
    }
    return static_cast<std::uint32_t>(c);
}

namespace {

// Streams the inflated output through `sink` in chunks; returns when the
// stream ends, the input runs out (a stream cut short is not an error), or
// sink returns false. Bytes after the end of the stream are never looked at.
//
// The chunk is large and set aside once a thread: zlib copies the last 32
// KiB of every chunk into its window, so chunks of 64 KiB had it copy half
// of all it inflated a second time. A sink that inflates in turn gets a
// chunk of its own.
constexpr std::size_t INFLATE_CHUNK = std::size_t{1} << 20;

class InflateChunk {
public:
    InflateChunk() {
        thread_local std::unique_ptr<unsigned char[]> kept;
        thread_local bool taken = false;
        if (taken) {
            own_.reset(new unsigned char[INFLATE_CHUNK]);
            data_ = own_.get();
            return;
        }
        if (!kept) kept.reset(new unsigned char[INFLATE_CHUNK]);
        data_ = kept.get();
        taken_ = &taken;
        taken = true;
    }
    ~InflateChunk() {
        if (taken_ != nullptr) *taken_ = false;
    }
    InflateChunk(const InflateChunk&) = delete;
    InflateChunk& operator=(const InflateChunk&) = delete;
    unsigned char* data() const { return data_; }

private:
    std::unique_ptr<unsigned char[]> own_;
    unsigned char* data_ = nullptr;
    bool* taken_ = nullptr;
};

// `chunk_size` (at most INFLATE_CHUNK) bounds what one step gives the
// sink, for a sink that may stop early.
template <class Sink>
void inflate_stream(ByteView data, Sink&& sink, std::size_t chunk_size = INFLATE_CHUNK) {
    if (data.empty()) return;
    ZStream zs(ZStream::Kind::inflate, data);
    const InflateChunk chunk;
    unsigned char* const buf = chunk.data();
    const std::size_t size = std::min(chunk_size, INFLATE_CHUNK);
    while (true) {
        zs.refill();
        const uInt in_before = zs->avail_in;
        zs->next_out = buf;
        zs->avail_out = static_cast<uInt>(size);
        // Z_FINISH once all input is given: a stream that ends in this
        // call needs no window kept (zlib copies up to 32 KiB of output
        // into it otherwise); one that does not goes on as with
        // Z_NO_FLUSH, Z_BUF_ERROR standing for Z_OK.
        const int rc = ::inflate(zs.get(), zs.all_given() ? Z_FINISH : Z_NO_FLUSH);
        const std::size_t produced = size - zs->avail_out;
        if (rc == Z_DATA_ERROR || rc == Z_NEED_DICT || rc == Z_STREAM_ERROR)
            throw DecompressionError(
                "Error " + std::to_string(rc == Z_NEED_DICT ? Z_DATA_ERROR : rc) +
                " while decompressing data: " + (zs->msg ? zs->msg : "invalid deflate data"));
        if (rc == Z_MEM_ERROR) throw RuntimeError("out of memory while decompressing data");
        const bool more = produced == 0 || sink(static_cast<const unsigned char*>(buf), produced);
        if (!more || rc == Z_STREAM_END) break;
        // No input left and nothing more to come out: the stream was cut short.
        if (zs->avail_in == 0 && zs.all_given() && produced < size) break;
        // No progress at all: nothing more can be decoded from what is here.
        if (produced == 0 && zs->avail_in == in_before) break;
    }
}

}  // namespace

Bytes inflate(ByteView data) {
    Bytes out;
    inflate_stream(data, [&](const unsigned char* p, std::size_t n) {
        out.insert(out.end(), p, p + n);
        return true;
    });
    return out;
}

void InflateBudget::take(std::uint64_t n) {
    if (n > left)
        throw InvalidDataError(archive + ": unpacks to more than " +
                               std::to_string(MAX_INFLATED_TOTAL) +
                               " bytes in all, more than one read of an archive takes");
    left -= n;
}

Bytes inflate_limited(ByteView data, std::uint64_t limit, std::string_view name,
                      InflateBudget* total) {
    Bytes out;
    inflate_stream(data, [&](const unsigned char* p, std::size_t n) {
        if (out.size() + n > limit)
            throw InvalidDataError(std::string(name) + ": inflates to more than " +
                                   std::to_string(limit) + " bytes");
        if (total) total->take(n);
        out.insert(out.end(), p, p + n);
        return true;
    });
    return out;
}

std::uint64_t inflated_size(ByteView data, std::uint64_t stop_after) {
    std::uint64_t count = 0;
    // A count that may stop early goes in small steps.
    inflate_stream(
        data,
        [&](const unsigned char*, std::size_t n) {
            count += n;
            return count <= stop_after;
        },
        stop_after < INFLATE_CHUNK ? std::size_t{64} << 10 : INFLATE_CHUNK);
    return count;
}

}  // namespace qvk::rpf::detail
