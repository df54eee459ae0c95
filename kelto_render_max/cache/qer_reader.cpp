/*
 * Reads a .qer frame, from a file or from memory, into a CindralFrameData. Both entry points reset
 * the frame and hand an input to parse, which reads backwards from the end: first the footer, then
 * the chunk list it points to, then the record stream from the start of the input. The order
 * matters, because the footer gives the version, and the chunks give the grid data size and tell
 * whether systems and bounds are already known. Damage or shortage is thrown as IOErrException and
 * turned into a result code in parse.
 */
#include "kelto_render_max/cache/qer_reader.h"

#include "kelto_render_max/cache/cache_io.h"
#include "kelto_render_max/cache/cindral_frame_data.h"
#include "kelto_render_max/cache/entropy_decoder.h"
#include "kelto_render_max/cache/open_cache_files.h"
#include "kelto_render_max/cache/qer_bounds.h"
#include "kelto_render_max/cache/sg_compressor.h"
#include "kelto_render_max/utils/cdl_log.h"
#include "kelto_render_max/utils/cdl_memory.h"
#include "platform/win/win32.h"
#include "platform/win/win32_threads.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>

using CDLUtils::logPrintf;

namespace {

// Chunk ids of the data part, named by what they hold.
enum QerChunk : int32_t {
    kChunkSystemDescriptions = 1000,  // names, counts, masks and values of the systems; bounds
    kChunkInfoText = 1001,
    kChunkParticleChannels = 1002,    // packed particle channels, one packing method each
    kChunkRanges = 1003,              // value ranges of grid channels
    kChunkValues64 = 1004,
    kChunk1005 = 1005,                // 24 bytes kept as they are
    kChunkPackedGridWords = 1006,     // size of record 3's packed grid data (version 6 on)
    kChunkEnd = 9999999,
};

// Record ids of the record stream.
enum QerRecord : int32_t {
    kRecordChannelMask = 1,
    kRecordTransform = 2,
    kRecordGrid = 3,              // grid size and packed grid data
    kRecordFrameNumber = 4,
    kRecordSecondsPerFrame = 5,
    kRecordAuxBlock = 6,
    kRecordRawParticles = 7,      // particle systems, channels unpacked
    kRecordFrameTimeFloat = 8,
    kRecordSettingsValues = 9,    // settingsValueB, settingsValueD
    kRecordFrameTime = 10,        // frameTime, settingsValueA
    kRecordAuxBlocks = 11,
    kRecordSettingsBlock = 12,
    kRecordCodecParticles = 13,   // particle systems, channels packed by the codec
};

// Sub-chunk tags of a particle system in records 7 and 13.
enum QerSubChunk : int32_t {
    kSubChunkEnd = 0,
    kSubChunkSystemValue = 1,
    kSubChunkIds = 2,
    kSubChunkSystemExtra = 3,
};

const int kChannelTypes = CindralFramePartSysMinimal::kChannelTypes;
// Records 7 and 13 store 32 offsets for each system, although a system has channels for types 0 to
// 17 only. All 32 must be read to stay in step with the stream.
const int kOffsetSlots = 32;
const int kIdType = 10;
const int kPositionType = 0;
// Packing methods of particle channels (as chunk 1002 stores them) that
// record 13 channels are kept in: the codec, in particle order or component
// by component.
const int32_t kPackedCodec = 2;
const int32_t kPackedCodecPlanar = 3;
const int kOpenAttempts = 30;
const DWORD kOpenRetryMs = 200;

// A read that ended early, a failed seek, or data that cannot be held.
class IOErrException {
public:
    // Both kinds end in the same result code; the kind only selects the message that parse logs.
    enum Kind { kDamaged, kNoMemory };
    explicit IOErrException(Kind kind = kDamaged) : kind(kind) {}
    Kind kind;
};

// A null message throws without logging here, leaving the line logged by parse as the report.
[[noreturn]] void fail(const char* message, IOErrException::Kind kind = IOErrException::kDamaged) {
    if (message) logPrintf("%s", message);
    throw IOErrException(kind);
}

// Where the bytes come from: an open file or a file image in memory. Seeks
// outside [0, size] fail.
class QerInput {
public:
    virtual ~QerInput() {}
    virtual bool read(void* out, size_t bytes) = 0;
    virtual bool seek(int64_t position) = 0;
    // The subclasses keep position between 0 and size in every read and seek, so remaining() is
    // never negative and can be compared with unsigned byte counts.
    int64_t size = 0;
    int64_t position = 0;
    int64_t remaining() const { return size - position; }
};

// Borrows the FILE: there is no destructor that closes it, so the caller must keep it open while
// reading and deal with it afterwards. open() must succeed before the first read or seek, because
// until then size is 0.
class FileInput : public QerInput {
public:
    explicit FileInput(FILE* file) : file_(file) {}
    // Seeks to the end to learn the size.
    bool open() {
        if (std::fseek(file_, 0, SEEK_END) != 0) return false;
        // ftell answers -1 on failure, which must not be taken for a size.
        long end = std::ftell(file_);
        if (end < 0) return false;
        size = end;
        position = end;
        return true;
    }
    bool read(void* out, size_t bytes) override {
        if (bytes == 0) return true;
        if (static_cast<unsigned long long>(remaining()) < bytes) {
            // Read what there is, as a short read does.
            size_t got = std::fread(out, 1, size_t(remaining()), file_);
            // position follows the bytes really read, so it stays in step with the file even when
            // the read falls short.
            position += int64_t(got);
            return false;
        }
        size_t got = std::fread(out, 1, bytes, file_);
        position += int64_t(got);
        return got == bytes;
    }
    bool seek(int64_t target) override {
        // fseek takes a long, so a larger target is refused before the cast instead of being cut
        // to a wrong position.
        if (target < 0 || target > size || target > LONG_MAX) return false;
        if (std::fseek(file_, long(target), SEEK_SET) != 0) return false;
        position = target;
        return true;
    }

private:
    FILE* file_;
};

// Reads straight from the caller's block without copying it, so the block must outlive this
// object.
class MemoryInput : public QerInput {
public:
    MemoryInput(const void* data, size_t bytes) : data_(static_cast<const unsigned char*>(data)) {
        size = int64_t(bytes);
        // The position starts at the end, as it does after FileInput::open; a reader has to seek
        // before its first read.
        position = size;
    }
    bool read(void* out, size_t bytes) override {
        // A read that does not fit copies nothing and moves to the end, so out keeps its old
        // content and later reads of one byte or more fail too.
        if (static_cast<unsigned long long>(remaining()) < bytes) {
            position = size;
            return false;
        }
        if (bytes) std::memcpy(out, data_ + position, bytes);
        position += int64_t(bytes);
        return true;
    }
    bool seek(int64_t target) override {
        if (target < 0 || target > size) return false;
        position = target;
        return true;
    }

private:
    const unsigned char* data_;
};

// Words per particle of a channel type in records 7 and 13.
int recordWordsPerParticle(int type) {
    switch (type) {
        case 0: case 1: case 4: case 8: return 3;
        // Zero words make the loading functions treat the channel as empty, even when the record
        // gives an offset for it.
        case 6: case 7: return 0;
        case 10: return 2;
        default: return 1;
    }
}

// Holds the state of one pass over one input. The calls must come in the order readFooter,
// readChunks, readRecords, checkGridFitsChannels, since each relies on fields filled by those
// before it.
class QerParser {
public:
    QerParser(QerInput& in, CindralFrameData* frame, bool headerOnly)
        : in_(in), frame_(frame), headerOnly_(headerOnly) {}
    // An exception can leave readParticleRecord while the block is still held; this frees it as
    // the stack unwinds.
    ~QerParser() { vfree(block_); }

    // Footer: 0, or kQerNoFile / kQerNoFooter. Throws on damage.
    int32_t readFooter();
    void readChunks();
    void readRecords();
    // A grid that none of the stored codec channels can fill is damaged
    // (a flipped bit in a dimension); a channel alone that does not fit is
    // refused when it is decoded.
    void checkGridFitsChannels();

private:
    void readBytes(void* out, int64_t bytes, const char* message) {
        // The sign is tested before the cast, since a negative count would turn into a huge
        // size_t.
        if (bytes < 0 || !in_.read(out, size_t(bytes))) fail(message);
    }
    // The bytes are copied as they lie in the input, so the stored byte order has to be that of
    // the machine. The other number readers work the same way.
    int32_t readInt(const char* message) {
        int32_t v;
        readBytes(&v, 4, message);
        return v;
    }
    int64_t readInt64(const char* message) {
        int64_t v;
        readBytes(&v, 8, message);
        return v;
    }
    float readFloat(const char* message) {
        float v;
        readBytes(&v, 4, message);
        return v;
    }
    double readDouble(const char* message) {
        double v;
        readBytes(&v, 8, message);
        return v;
    }
    void seekTo(int64_t position, const char* message) {
        if (!in_.seek(position)) fail(message);
    }
    // Skips bytes forward; a count beyond the file is a short read.
    void skip(int64_t bytes, const char* message) {
        // Comparing with the remaining bytes first also keeps the addition below from overflowing.
        if (bytes < 0 || bytes > in_.remaining()) fail(message);
        seekTo(in_.position + bytes, message);
    }
    // A count of records of at least `each` bytes that the rest of the input
    // must still hold.
    int32_t readCount(int64_t each, const char* message) {
        int32_t n = readInt(message);
        // Bounds a count before anything is allocated by it. With 120 bytes left and entries of at
        // least 12 bytes, 10 is the largest count accepted. The division avoids the overflow that
        // n * each could bring.
        if (n < 0 || (each > 0 && int64_t(n) > in_.remaining() / each)) {
            logPrintf("ImportQer bad count %d!\n", n);
            throw IOErrException();
        }
        return n;
    }
    void readString(CDLUtils::CdlString& out, const char* message);
    void setSystemCount(int32_t n);
    void readSystemDescriptionChunk();  // chunk 1000
    void readParticleChannelChunk();    // chunk 1002
    void readGridRecord();              // record 3
    void readSettingsBlockRecord();     // record 12
    void readParticleRecord(bool codec);  // records 7 and 13 (codec)
    void loadParticleChannel(CindralFramePartSys& system, int type, int32_t offset, bool codec);
    // Record 13: a channel noted to be kept packed once every stream start
    // of the block is known.
    void notePackedChannel(int32_t system, int type, int32_t offset);
    void keepPackedChannels();
    void readParticleIds(CindralFramePartSys& system, int32_t bytes);

    QerInput& in_;
    CindralFrameData* frame_;
    bool headerOnly_;
    // INT_MAX stands for a version not read yet; the version tests for records and grid data
    // exclude it explicitly.
    int32_t version_ = INT_MAX;
    int64_t dataOffset_ = 0;
    // Filled by chunk 1006 and used by record 3 from version 6 on. It stays 0 when the chunk is
    // absent, which gives an empty grid.
    int64_t chunkPackedWords_ = 0;
    // True once chunk 1000 or a particle record has been read. A particle record that finds it
    // false has to compute the bounds from the positions.
    bool systemsDescribed_ = false;
    // The particle block of the record being read; blockWords_ is its length in 32-bit words.
    // Channel offsets count words from its start.
    int32_t* block_ = nullptr;
    int64_t blockWords_ = 0;

    // Record 13 channels kept packed until first read, and the word offsets
    // at which the block's codec streams start (a stream ends where the next
    // one starts, the last at the end of the block).
    struct PackedChannel {
        int32_t system;
        int32_t type;
        int32_t offset;
    };
    CDLUtils::CdlArray<PackedChannel, int64_t> packedChannels_;
    CDLUtils::CdlArray<int32_t, int64_t> streamStarts_;
};

void QerParser::readString(CDLUtils::CdlString& out, const char* message) {
    int32_t n = readInt(message);
    // The length must fit in the rest of the input before the string reserves memory for it.
    if (n < 0 || n > in_.remaining()) fail(message);
    if (n == INT_MAX || !out.reserve(n)) fail("ImportQer out of memory for a name!\n", IOErrException::kNoMemory);
    readBytes(out.str, n, message);
    // The bytes go directly into the reserved buffer, so the length is set only once they have
    // arrived. A stored length of 0 gives an empty string.
    out.setLength(n);
}

void QerParser::setSystemCount(int32_t n) {
    if (!frame_->setNumParticleSystems(n)) fail("ImportQer out of memory for particle systems!\n");
}

// The range of file channel c goes to every slot that reads c (with the
// identity map: slot c), and to its storage when it holds data.
int32_t QerParser::readFooter() {
    // The footer is read from the end backwards: 8 bytes of magic, 4 of version, then the data
    // offset, 8 bytes wide from version 4 on and 4 bytes before that. In a file of 1000 bytes the
    // magic is at 992, the version at 988 and the offset at 980 or 984. An input shorter than 8
    // bytes fails at this seek, because the target is negative.
    const int64_t end = in_.size;
    seekTo(end - 8, "Failed while seeking to qera2 magic!\n");
    char magic[8];
    readBytes(magic, 8, "Failed reading qera2 magic!\n");
    if (std::memcmp(magic, "QERA2CDL", 8) != 0) {
        logPrintf("Failed reading the qera2 file footer!\nThe file is damaged, incomplete or in unsupported file "
                  "format.\nIf the file was saved by Emberon 2.2 or older, please simulate the scene again, but "
                  "note that the results may differ.\n");
        return kQerNoFooter;
    }
    seekTo(end - 12, "Failed to seek to qera2 version!\n");
    version_ = readInt("Failed reading qera2 version!\n");
    frame_->fileVersion = version_;
    // The version decides both where the offset starts and how wide it is, so it has to be read
    // first.
    if (version_ >= 4) {
        seekTo(end - 20, "Failed seeking to marker chunk!\n");
        dataOffset_ = readInt64("Failed reading qera2 data offset!\n");
    } else {
        seekTo(end - 16, "Failed seeking to marker chunk!\n");
        int32_t offset = readInt("Failed reading qera2 data offset!\n");
        // A negative 32-bit offset is answered with a result code, not thrown; a 64-bit offset is
        // checked in readChunks.
        if (offset < 0) return kQerNoFile;
        dataOffset_ = offset;
    }
    seekTo(0, "Failed seeking to the file start!\n");
    return kQerRead;
}

void QerParser::readChunks() {
    // Upholds that the 4 bytes at the offset lie inside the input; the list itself begins right
    // after them. The subtraction on the size side avoids overflow for a huge offset.
    if (dataOffset_ < 0 || dataOffset_ > in_.size - 4) fail("Failed seeking to the chunk list!\n");
    seekTo(dataOffset_ + 4, "Failed seeking to the chunk list!\n");
    for (;;) {
        int32_t id = readInt("Failed reading chunk id!\n");
        // The end marker has no size field, so it must be recognised before a size is read.
        if (id == kChunkEnd) return;
        // Chunk sizes are 64-bit from version 4 on and 32-bit before, like the data offset in the
        // footer.
        int64_t size = version_ >= 4 ? readInt64("Failed reading chunk size!\n")
                                     : int64_t(readInt("Failed reading chunk size!\n"));
        // The size is used only to skip a chunk. Chunks that are read advance by their own fields,
        // so each case must consume its content exactly or the next id is read from the wrong
        // place.
        if (size < 0 || size > in_.remaining()) fail("ImportQer bad chunk size!\n");
        switch (id) {
            case kChunkSystemDescriptions:
                readSystemDescriptionChunk();
                // Before version 3 the list is not followed past chunk 1000.
                if (version_ < 3) return;
                break;
            case kChunkInfoText:
                readString(frame_->infoText, "Failed reading chunk 1001!\n");
                break;
            case kChunkParticleChannels:
                if (headerOnly_)
                    skip(size, "Failed skipping chunk 1002!\n");
                else
                    readParticleChannelChunk();
                break;
            case kChunkRanges: {
                int32_t n = readCount(12, "Failed reading chunk 1003!\n");
                for (int32_t i = 0; i < n; ++i) {
                    int32_t ch = readInt("Failed reading chunk 1003!\n");
                    float mn = readFloat("Failed reading chunk 1003!\n");
                    float mx = readFloat("Failed reading chunk 1003!\n");
                    // An unknown channel is dropped only after its three fields are read, which
                    // keeps the loop in step with the 12-byte entries.
                    if (ch < 0 || ch >= GridChannels::kFileChannels) continue;
                    frame_->setFileChannelRange(ch, mn, mx);
                }
                break;
            }
            case kChunkValues64: {
                int32_t n = readCount(12, "Failed reading chunk 1004!\n");
                for (int32_t i = 0; i < n; ++i) {
                    int32_t index = readInt("Failed reading chunk 1004!\n");
                    int64_t value = readInt64("Failed reading chunk 1004!\n");
                    // The index comes from the input and is checked before it addresses the array;
                    // entries outside 0 to 31 are read and dropped.
                    if (index >= 0 && index < 32) frame_->channelValues64[index] = value;
                }
                break;
            }
            case kChunk1005:
                readBytes(frame_->chunk1005Data, sizeof frame_->chunk1005Data, "Failed reading chunk 1005!\n");
                break;
            case kChunkPackedGridWords:
                // Must be known before readRecords reaches record 3, which is one reason why the
                // chunks are read first.
                chunkPackedWords_ = readInt64("Failed reading chunk 1006!\n");
                break;
            default:
                skip(size, "Failed skipping a chunk!\n");
                break;
        }
    }
}

void QerParser::readSystemDescriptionChunk() {
    const char* message = "Failed reading chunk 1000!\n";
    // A system takes at least its name length, count, mask and value.
    int32_t n = readCount(16, message);
    setSystemCount(n);
    for (int32_t i = 0; i < n; ++i) {
        CindralFramePartSys* s = frame_->getParticleSystem(i);
        readString(s->name, message);
        int32_t count = readInt(message);
        if (count < 0) fail("ImportQer bad particle count!\n");
        // Only counts of 0 or more are stored, since later size calculations multiply by the
        // count.
        s->particleCount = count;
        s->channelMask = readInt(message);
        s->systemValue = readInt(message);
    }
    // The six floats are the minimum x, y, z followed by the maximum x, y, z; they replace the
    // frame's bounds instead of widening them.
    float bounds[6];
    readBytes(bounds, sizeof bounds, message);
    for (int k = 0; k < 3; ++k) {
        frame_->boundsMin[k] = bounds[k];
        frame_->boundsMax[k] = bounds[3 + k];
    }
    // The value is not kept, but it has to be read to reach the next chunk id.
    readInt(message);
    // Tells the particle record that the bounds are known. Positions can then stay packed, and a
    // header-only read can skip the particle block.
    systemsDescribed_ = true;
}

void QerParser::readParticleChannelChunk() {
    const char* message = "Failed reading chunk 1002!\n";
    // A system takes at least its name length, value, count, extra and
    // channel count.
    int32_t n = readCount(24, message);
    // Going through 0 first drops the systems chunk 1000 may have set up, so the records below
    // start afresh.
    setSystemCount(0);
    setSystemCount(n);
    for (int32_t i = 0; i < n; ++i) {
        CindralFramePartSys* s = frame_->getParticleSystem(i);
        readString(s->name, message);
        s->systemValue = readInt(message);
        int32_t count = readInt(message);
        if (count < 0) fail("ImportQer bad particle count!\n");
        s->particleCount = count;
        readBytes(s->systemExtra, sizeof s->systemExtra, message);
        // The mask is rebuilt from the channels found. Each channel with data sets its own bit, so
        // types 0 and 10 together give 1 + 1024 = 1025.
        s->channelMask = 0;
        int32_t m = readCount(12, message);
        for (int32_t c = 0; c < m; ++c) {
            int32_t type = readInt(message);
            int32_t method = readInt(message);
            int32_t bytes = readInt(message);
            // Checked before the type, because the skip of an unknown type relies on the size as
            // well.
            if (bytes < 0 || bytes > in_.remaining()) fail(message);
            if (type < 0 || type >= kChannelTypes) {
                // No record of the system holds this type.
                logPrintf("[WARNING] ImportQer skips particle channel type %d\n", type);
                skip(bytes, message);
                continue;
            }
            CindralFramePartSysChannel& channel = s->channelData[type];
            // A repeated type replaces the earlier channel; decoded bytes must go too, or they
            // would be taken for the content of the new packed form.
            channel.packed.freeData();
            channel.decoded.freeData();
            // The method is stored as it was read; the channel stays packed here.
            channel.method = method;
            if (bytes > 0) {
                if (!channel.packed.setSize(bytes, nullptr, true) || channel.packed.count != bytes)
                    fail("ImportQer out of memory for particle data!\n");
                readBytes(channel.packed.data, bytes, message);
                s->channelMask |= 1 << type;
            }
        }
    }
}

void QerParser::readGridRecord() {
    for (int k = 0; k < 3; ++k) frame_->gridSize[k] = readInt("3\n");
    int32_t w = readInt("Failed reading packedGridDataSzInts!\n");
    // From version 6 on the 64-bit size of chunk 1006 replaces the 32-bit field of the record,
    // which still has to be read to keep the position right.
    int64_t words = version_ >= 6 && version_ != INT_MAX ? chunkPackedWords_ : int64_t(w);
    if (words < 0) fail("ImportQer bad packedGridDataSzInts!\n");
    if (frame_->gridSize[0] < 0 || frame_->gridSize[1] < 0 || frame_->gridSize[2] < 0)
        fail("ImportQer bad grid size!\n");
    // Dividing the remaining bytes by 4, not multiplying words, keeps the test free of overflow
    // and bounds the allocation below.
    if (words > in_.remaining() / 4) fail("x41\n");
    // A header-only read notes the size of the grid data but holds no data. Freeing comes first,
    // so that the noted size is the last thing written.
    if (headerOnly_) {
        frame_->freePackedGridData();
        frame_->packedGridDataSzInts = words;
        skip(words * 4, "x41\n");
        return;
    }
    frame_->freePackedGridData();
    // A size of 0 is valid and leaves the frame without packed grid data.
    if (words == 0) return;
    if (!frame_->allocatePackedGridData(words)) fail("ImportQer out of memory for packed grid data!\n");
    readBytes(frame_->packedGridData, words * 4, "x41\n");
}

void QerParser::readSettingsBlockRecord() {
    // The stored size may differ from that of the struct. A shorter block fills only the leading
    // fields, and the others keep their values; for a block 8 bytes longer the extra 8 bytes are
    // skipped. A negative size becomes a large unsigned one, and the skip then fails for want of
    // input unless that many bytes follow.
    uint32_t s = uint32_t(readInt("12\n"));
    const uint32_t room = sizeof frame_->settingsBlock;
    uint32_t keep = s < room ? s : room;
    readBytes(&frame_->settingsBlock, keep, "12\n");
    skip(int64_t(s - keep), "12\n");
}

void QerParser::readRecords() {
    // The chunk list was read from further on in the input, so the stream has to return to the
    // start.
    seekTo(0, "Failed seeking to the qera header!\n");
    char magic[4];
    readBytes(magic, 4, "[ERROR] No qera header!\n");
    if (std::memcmp(magic, "QERA", 4) != 0) fail("[ERROR] No qera header!\n");
    for (;;) {
        int32_t id = readInt("0\n");
        switch (id) {
            case kRecordChannelMask: {
                int32_t mask = readInt("1\n");
                frame_->channelMask = mask;
                // The flag mirrors bit 31 of the mask, which is the sign bit of the signed value.
                // It is cleared first, so a repeated record leaves no old state behind.
                frame_->flags = (frame_->flags & ~CindralFrameDataMinimal::kFlagMaskBit31) |
                                (mask < 0 ? CindralFrameDataMinimal::kFlagMaskBit31 : 0);
                break;
            }
            case kRecordTransform:
                readBytes(frame_->transform, sizeof frame_->transform, "2\n");
                break;
            case kRecordGrid:
                readGridRecord();
                break;
            case kRecordFrameNumber:
                frame_->frameNumber = readInt("4\n");
                break;
            case kRecordSecondsPerFrame:
                frame_->secondsPerFrame = readFloat("7\n");
                break;
            case kRecordAuxBlock:
                readBytes(frame_->auxBlockA, sizeof frame_->auxBlockA, "6\n");
                break;
            case kRecordRawParticles:
                readParticleRecord(false);
                break;
            case kRecordFrameTimeFloat:
                // Record 8 gives the time as a float and record 10 as a double, both into the same
                // field, so the later one in the stream wins.
                frame_->settingsBlock.frameTime = double(readFloat("20\n"));
                break;
            case kRecordSettingsValues:
                frame_->settingsBlock.settingsValueB = readInt("21\n");
                frame_->settingsValueD = readFloat("22\n");
                break;
            case kRecordFrameTime:
                frame_->settingsBlock.frameTime = readDouble("24\n");
                frame_->settingsBlock.settingsValueA = readDouble("25\n");
                break;
            case kRecordAuxBlocks:
                readBytes(frame_->auxBlockA, sizeof frame_->auxBlockA, "11\n");
                readBytes(frame_->auxBlockB, sizeof frame_->auxBlockB, "11\n");
                readBytes(frame_->auxMatrix, sizeof frame_->auxMatrix, "11\n");
                readBytes(frame_->settingsBlock.tail, sizeof frame_->settingsBlock.tail, "x111\n");
                break;
            case kRecordSettingsBlock:
                readSettingsBlockRecord();
                break;
            case kRecordCodecParticles:
                readParticleRecord(true);
                break;
            default:
                // Records carry no size, so an unknown id cannot be skipped. It ends the stream
                // normally, and the fields read so far are kept.
                return;
        }
    }
}

void QerParser::readParticleRecord(bool codec) {
    const char* blockMessage = codec ? "13\n" : "x91\n";
    int32_t words = readInt("9\n");
    if (words < 0 || words > in_.remaining() / 4) fail(blockMessage);
    // Taken before the record changes the flag. It decides for every system of this record whether
    // the bounds are still to be computed.
    const bool describedBefore = systemsDescribed_;
    // Even a header-only read loads the block when no description came before, because the bounds
    // must then be computed from the positions.
    const bool load = !headerOnly_ || !describedBefore;
    vfree(block_);
    block_ = nullptr;
    blockWords_ = 0;
    if (load) {
        if (words > 0) {
            block_ = static_cast<int32_t*>(vmalloc(size_t(words) * 4));
            if (!block_) fail("ImportQer out of memory for a particle block!\n");
            blockWords_ = words;
        }
        readBytes(block_, int64_t(words) * 4, blockMessage);
    } else {
        skip(int64_t(words) * 4, blockMessage);
    }
    // A system takes at least its name length, count, offsets and end tag.
    int32_t n = readCount(4 + 4 + kOffsetSlots * 4 + 4, "11\n");
    // The systems are set up again from this record, so names and counts below replace those of
    // the chunks.
    setSystemCount(n);
    for (int32_t i = 0; i < n; ++i) {
        CindralFramePartSys* s = frame_->getParticleSystem(i);
        readString(s->name, "12\n");
        int32_t count = readInt("12\n");
        if (count < 0) fail("ImportQer bad particle count!\n");
        s->particleCount = count;
        int32_t offsets[kOffsetSlots];
        readBytes(offsets, sizeof offsets, "13\n");
        if (load) {
            for (int t = 0; t < kOffsetSlots; ++t) {
                // An offset of -1 marks an absent channel; other negative values are damage.
                if (offsets[t] == -1) continue;
                if (offsets[t] < 0) fail("ImportQer bad particle channel offset!\n");
                if (t >= kChannelTypes) {
                    // No record of the system holds this type.
                    logPrintf("[WARNING] ImportQer skips particle channel type %d\n", t);
                    continue;
                }
                if (!codec) {
                    loadParticleChannel(*s, t, offsets[t], false);
                    continue;
                }
                if (!streamStarts_.setSize(streamStarts_.count + 1)) fail("ImportQer out of memory for particle data!\n");
                // Starts are noted for positions decoded right away as well, since the stream
                // stored before them ends where they begin.
                streamStarts_.data[streamStarts_.count - 1] = offsets[t];
                // Positions that the bounds need are decoded now; the rest
                // stay packed until they are read.
                if (!describedBefore && t == kPositionType)
                    loadParticleChannel(*s, t, offsets[t], true);
                else
                    notePackedChannel(i, t, offsets[t]);
            }
            // Runs after the offsets loop because it needs the decoded positions of this system.
            if (!describedBefore && !qerMergeParticleBounds(frame_, s))
                fail("ImportQer out of memory for the particle bounds!\n");
        }
        for (;;) {
            int32_t tag = readInt("14\n");
            // Sub-chunks follow one another until the end tag. They have no common size field, so
            // an unknown tag leaves no way to find the next one and counts as damage.
            if (tag == kSubChunkEnd) break;
            switch (tag) {
                case kSubChunkSystemValue:
                    s->systemValue = readInt("15\n");
                    break;
                case kSubChunkIds: {
                    int32_t bytes = readInt("16\n");
                    if (bytes < 0 || bytes > in_.remaining()) fail("x162\n");
                    // The IDs are stored outside the block, so they are skipped here separately.
                    if (headerOnly_)
                        skip(bytes, "x162\n");
                    else
                        readParticleIds(*s, bytes);
                    break;
                }
                case kSubChunkSystemExtra:
                    readBytes(s->systemExtra, sizeof s->systemExtra, "18\n");
                    break;
                default:
                    fail("[ERROR] Unknown data chunk!\n");
            }
        }
    }
    // Waits until all systems are read, because a stream of one system can end where a stream of a
    // later system starts. It copies from the block, so it must run before the block is freed.
    keepPackedChannels();
    vfree(block_);
    block_ = nullptr;
    blockWords_ = 0;
    systemsDescribed_ = true;
}

void QerParser::notePackedChannel(int32_t system, int type, int32_t offset) {
    CindralFramePartSysChannel& channel = frame_->getParticleSystem(system)->channelData[type];
    // The decoded bytes must be gone, because keepPackedChannels takes decoded bytes as a sign
    // that the ID sub-chunk has supplied the channel.
    channel.packed.freeData();
    channel.decoded.freeData();
    if (!packedChannels_.setSize(packedChannels_.count + 1)) fail("ImportQer out of memory for particle data!\n");
    packedChannels_.data[packedChannels_.count - 1] = PackedChannel{system, type, offset};
}

void QerParser::keepPackedChannels() {
    // Streams may lie in the block in any order, and the search for the next start needs them
    // ascending.
    std::sort(streamStarts_.data, streamStarts_.data + streamStarts_.count);
    for (int64_t i = 0; i < packedChannels_.count; ++i) {
        const PackedChannel& p = packedChannels_.data[i];
        CindralFramePartSys& system = *frame_->getParticleSystem(p.system);
        CindralFramePartSysChannel& channel = system.channelData[p.type];
        // IDs of the system's ID sub-chunk, read after the offsets, win.
        if (channel.decoded.count > 0) continue;
        const int k = recordWordsPerParticle(p.type);
        const int64_t values = int64_t(k) * system.particleCount;
        // A system without particles, or a type without words, keeps an empty channel.
        if (values == 0) continue;
        if (p.offset > blockWords_) fail("ImportQer particle channel past its block!\n");
        // Finds the first start strictly above the offset, so channels that share a start get the
        // same range. With starts 0, 40 and 100 in a block of 160 words, offset 40 ends at 100 and
        // offset 100 at 160, which is 60 words or 240 bytes each.
        const int32_t* next = std::upper_bound(streamStarts_.data, streamStarts_.data + streamStarts_.count, p.offset);
        const int64_t end = next != streamStarts_.data + streamStarts_.count && *next < blockWords_ ? *next : blockWords_;
        const int64_t bytes = (end - p.offset) * 4;
        // The stream's zones must fill the channel: a damaged particle count
        // or stream is found here, before anything is sought by it.
        if (CDLUtils::SGCompressor<1>::declaredCount(block_ + p.offset, bytes) != values)
            fail("ImportQer particle channel size differs from its stream!\n");
        if (!channel.packed.setSize(bytes, nullptr, true) || channel.packed.count != bytes)
            fail("ImportQer out of memory for particle data!\n");
        // The channel gets its own copy, since the block lives only as long as the record is being
        // read.
        std::memcpy(channel.packed.data, block_ + p.offset, size_t(bytes));
        // Streams with several words per particle hold component after component, so the method
        // must tell the later unpacking to reorder them.
        channel.method = k > 1 ? kPackedCodecPlanar : kPackedCodec;
    }
    // The lists hold offsets into this block only; a further particle record has to start with
    // empty ones.
    packedChannels_.freeData();
    streamStarts_.freeData();
}

void QerParser::loadParticleChannel(CindralFramePartSys& system, int type, int32_t offset, bool codec) {
    const int k = recordWordsPerParticle(type);
    // Computed in 64 bits, since three words for each of 1 billion particles would not fit in 32.
    const int64_t values = int64_t(k) * system.particleCount;
    if (values == 0) return;
    // Raw data must lie wholly inside the block. For a packed stream only the start can be tested
    // here, and its length is left to the codec.
    if (offset > blockWords_ || (!codec && values > blockWords_ - offset))
        fail("ImportQer particle channel past its block!\n");
    // The stream's zones must fill the channel: checked before the channel
    // is sought, so a damaged particle count asks for no memory.
    if (codec && CDLUtils::SGCompressor<1>::declaredCount(block_ + offset, (blockWords_ - offset) * 4) != values)
        fail("ImportQer particle channel size differs from its stream!\n");
    // Sized by the system's own word count for the type, while the writes below follow
    // recordWordsPerParticle; the latter must not be larger.
    float* out = static_cast<float*>(system.allocateChannel(type));
    if (!out) fail("ImportQer out of memory for particle data!\n");
    if (!codec) {
        std::memcpy(out, block_ + offset, size_t(values) * 4);
        return;
    }
    CDLUtils::SGCompressor<1>* decoder = system.getCompressor(type);
    if (!decoder) fail(nullptr, IOErrException::kNoMemory);
    // The stream holds the components one after another; the channel wants
    // them per particle.
    float* planar = out;
    // With one word per particle the stream order is already the channel order, so the codec
    // writes straight into the channel and no second buffer is needed.
    if (k > 1) {
        planar = static_cast<float*>(vmalloc(size_t(values) * 4));
        if (!planar) fail("ImportQer out of memory for particle data!\n");
    }
    int64_t result = decoder->decompress(block_ + offset, (blockWords_ - offset) * 4, planar, values);
    // A stream that ends cleanly but early is treated as invalid, otherwise the tail of the
    // channel would be left unfilled.
    if (result == CDLUtils::kSGDone && decoder->valuesWritten() != values) result = CDLUtils::kSGInvalidStream;
    if (result == 0 && k > 1) {
        // Turns component order into particle order. For 2 particles of 3 words the buffer holds
        // x0 x1 y0 y1 z0 z1, and particle 1's z, out[5], comes from planar[2 * 2 + 1], also index
        // 5, while its x, out[3], comes from planar[1].
        const int64_t count = system.particleCount;
        for (int64_t i = 0; i < count; ++i)
            for (int j = 0; j < k; ++j) out[i * k + j] = planar[j * count + i];
    }
    // Released before the results are checked, because fail throws and would leak the buffer.
    if (planar != out) vfree(planar);
    if (result == CDLUtils::kSGOutOfMemory) fail(nullptr, IOErrException::kNoMemory);
    if (result != 0) {
        // Emptied so that partly decoded values are not taken for a valid channel.
        system.channelData[type].decoded.freeData();
        fail("ImportQer cannot decode a particle channel!\n");
    }
}

void QerParser::readParticleIds(CindralFramePartSys& system, int32_t bytes) {
    // At least one byte is requested, so a null answer means a shortage even for an empty
    // sub-chunk.
    unsigned char* buffer = static_cast<unsigned char*>(vmalloc(bytes > 0 ? size_t(bytes) : 1));
    if (!buffer) fail("ImportQer out of memory for particle IDs!\n");
    if (!in_.read(buffer, size_t(bytes))) {
        vfree(buffer);
        fail("16\n");
    }
    const int64_t count = system.particleCount;
    // Tested only after the bytes are consumed, so the stream stays in step for a system without
    // particles.
    if (count == 0) {
        vfree(buffer);
        return;
    }
    CindralFramePartSysChannel& channel = system.channelData[kIdType];
    int result = 0;
    bool sorted = true;
    uint64_t* ids = static_cast<uint64_t*>(system.allocateChannel(kIdType));
    if (!ids) {
        result = CDLUtils::EntropyDecoder::kOutOfMemory;
    } else {
        CDLUtils::EntropyDecoder decoder;
        result = decoder.InitDecoder(buffer, buffer + bytes);
        uint64_t previous = 0;
        for (int64_t i = 0; i < count && result == 0; ++i) {
            int32_t low = 0, high = 0;
            result = decoder.DecodeSymbol(low);
            if (result == 0) result = decoder.DecodeSymbol(high);
            if (result != 0) break;
            // Each ID is coded as two symbols, the low 32 bits and then the high ones. Both go
            // through uint32_t so that a negative low half does not spread its sign into the high
            // half.
            uint64_t value = (uint64_t(uint32_t(high)) << 32) | uint32_t(low);
            // After the first ID the values are differences, and a negative one means the IDs are
            // not ascending. Stored values 5, 3 and -2 give the IDs 5, 8 and 6, and the -2 clears
            // sorted. Equal neighbours differ by 0 and still count as sorted.
            if (i > 0 && int64_t(value) < 0) sorted = false;
            // Unsigned addition wraps in a defined way, so adding a negative difference works as a
            // subtraction.
            previous = i == 0 ? value : previous + value;
            std::memcpy(&ids[i], &previous, 8);
        }
    }
    // Freed once for success and failure alike, ahead of the checks that throw.
    vfree(buffer);
    if (result == CDLUtils::EntropyDecoder::kOutOfMemory) {
        channel.decoded.freeData();
        fail("ImportQer out of memory for particle IDs!\n");
    }
    if (result != 0) {
        channel.decoded.freeData();
        fail("ImportQer cannot decode particle IDs!\n");
    }
    // An earlier order refers to the old IDs and must not survive them. It stays empty for sorted
    // IDs.
    system.IDORD.freeData();
    system.IDORD.ids = nullptr;
    if (!sorted) {
        if (!system.IDORD.setSize(int32_t(count), nullptr, true) || system.IDORD.count != count)
            fail("ImportQer out of memory for the particle ID order!\n");
        for (int32_t i = 0; i < int32_t(count); ++i) system.IDORD.data[i] = i;
        // Set before sort, whose comparison looks up the IDs through this pointer. It points into
        // the decoded bytes of the channel and does not own them, so the order is valid only while
        // that buffer stays in place.
        system.IDORD.ids = channel.decoded.data;
        if (!system.IDORD.sort()) {
            system.IDORD.freeData();
            system.IDORD.ids = nullptr;
            fail("ImportQer out of memory for the particle ID order!\n");
        }
    }
}

void QerParser::checkGridFitsChannels() {
    const int32_t* words = frame_->packedGridData;
    const int64_t count = frame_->packedGridDataSzInts;
    // Without data, or with less than one two-word header, there is nothing to compare.
    if (!words || count < 2) return;
    const long long cells = cdlGridCellCount(frame_->gridSize, sizeof(float));
    if (cells < 0) fail("ImportQer bad grid size!\n");
    // The codec form depends on the version: one-dimensional from 5 on, three-dimensional before.
    // Asking the wrong form for its count would misread the stream.
    const bool oneDimensional = version_ >= 5 && version_ != INT_MAX;
    int codecChannels = 0;
    // Walks the stored channels, each an id, a payload length in words and the payload. A header
    // at word 0 with a payload of 5 puts the next header at word 7. The bound of count - 1 makes
    // sure both header words can be read.
    for (int64_t pos = 0; pos < count - 1;) {
        const int32_t id = words[pos];
        const int64_t payload = words[pos + 1];
        // A payload that is empty or runs past the data ends the walk; the channels seen before it
        // still decide the outcome.
        if (payload < 1 || payload > count - pos - 2) break;
        // This channel is not measured by the codec's count, so it neither confirms nor refutes
        // the grid size.
        if (id != GridChannels::ChRGB32) {
            const int32_t* body = words + pos + 2;
            const int64_t declared = oneDimensional ? CDLUtils::SGCompressor<1>::declaredCount(body, payload * 4)
                                                    : CDLUtils::SGCompressor<3>::declaredCount(body, payload * 4);
            // One matching channel is enough to accept the grid size.
            if (declared == cells) return;
            ++codecChannels;
        }
        pos += payload + 2;
    }
    if (codecChannels == 0) return;
    logPrintf("ImportQer grid size %d x %d x %d fits none of the %d stored channels!\n", frame_->gridSize[0],
              frame_->gridSize[1], frame_->gridSize[2], codecChannels);
    throw IOErrException();
}

// Opens path for binary reading: once, or up to 30 times while the failure
// is EINVAL.
FILE* openQerFile(const char* path, bool singleAttempt) {
    for (int attempt = 0;; ++attempt) {
        // Cleared so that an EINVAL left by an earlier call is not mistaken for the cause of this
        // failure.
        errno = 0;
        FILE* file = std::fopen(path, "rb");
        if (file) return file;
        // The last attempt returns without sleeping, so 30 attempts wait at most 29 times 200 ms,
        // about 5.8 seconds.
        if (singleAttempt || errno != EINVAL || attempt + 1 >= kOpenAttempts) return nullptr;
        Sleep(kOpenRetryMs);
    }
}

void prepareFrame(CindralFrameData* frame, bool headerOnly, const char* mappingText) {
    frame->reset(headerOnly);
    CDLUtils::CdlArray<int32_t> map;
    // The map overwrites only as many leading entries as the text gives, up to the number of file
    // channels; the others stay as reset left them. Text that cannot be parsed changes nothing.
    if (CacheIO::parseChannelMap(mappingText, &map)) {
        int32_t n = map.count < GridChannels::kFileChannels ? map.count : GridChannels::kFileChannels;
        for (int32_t i = 0; i < n; ++i) frame->channelMap[i] = map.data[i];
    }
    frame->freePackedGridData();
    frame->frameNumber = 0;
}

// Reads the whole file; the caller gives back the lock. Result and, for a
// damaged file, the exception's kind.
int32_t parse(QerInput& in, CindralFrameData* frame, bool headerOnly, const char* name) {
    QerParser parser(in, frame, headerOnly);
    try {
        int32_t footer = parser.readFooter();
        if (footer != kQerRead) return footer;
        parser.readChunks();
        parser.readRecords();
        // A header-only read has no packed grid words to check against.
        if (!headerOnly) parser.checkGridFitsChannels();
        return kQerRead;
    } catch (const IOErrException& e) {
        if (e.kind == IOErrException::kNoMemory)
            logPrintf("ImportQer bad memory allocation. File is: %s\n", name);
        else
            logPrintf("ImportQer broken file. File is: %s\n", name);
        // Only the packed grid data is withdrawn. Other fields read before the damage stay filled,
        // so callers must go by the result code and not by the frame's content.
        frame->freePackedGridData();
        return kQerDamaged;
    }
}

int32_t finish(CindralFrameData* frame, bool headerOnly) {
    // Set before the placeholder is tried, so the flag is present even when the result is
    // kQerNoPlaceholder.
    frame->flags |= CindralFrameDataMinimal::kFlagStreamEnded;
    if (headerOnly && !frame->allocatePackedGridData(1)) {
        logPrintf("[ERROR] ImportQer cannot allocate the header placeholder\n");
        return kQerNoPlaceholder;
    }
    return kQerRead;
}

}  // namespace

int32_t ImportQer(const char* path, CindralFrameData* frame, bool singleAttempt, bool headerOnly,
                  const char* mappingText) {
    if (!frame) return kQerNoFile;
    // The frame is reset before the path is looked at, so a missing or unreadable file also clears
    // what it held.
    prepareFrame(frame, headerOnly, mappingText);
    if (!path || !*path) return kQerNoFile;
    FILE* file = openQerFile(path, singleAttempt);
    if (!file) return kQerNoFile;
    // Only when the lock is refused does this function close the file itself. Otherwise the handle
    // goes to unlockCacheFile after parsing, and every path between the two calls has to reach
    // that one.
    if (!lockCacheFile(frame, file, path, false)) {
        std::fclose(file);
        return kQerNoFile;
    }
    FileInput in(file);
    int32_t result;
    if (!in.open()) {
        logPrintf("Failed to seek to EOF!\n");
        logPrintf("ImportQer broken file. File is: %s\n", path);
        result = kQerDamaged;
    } else {
        result = parse(in, frame, headerOnly, path);
    }
    // The path leaves the set of open files whatever the unlock answers.
    if (!unlockCacheFile(frame, file, path)) logPrintf("[WARNING] ImportQer could not unlock %s\n", path);
    if (result != kQerRead) return result;
    return finish(frame, headerOnly);
}

int32_t ImportQerFromMemory(const void* data, size_t size, const char* name, CindralFrameData* frame,
                            bool headerOnly, const char* mappingText) {
    if (!frame) return kQerNoFile;
    prepareFrame(frame, headerOnly, mappingText);
    if (!name) name = "";
    // A null block is refused only with a size above 0. An empty input goes on to the parser,
    // fails at the footer and is reported as damaged.
    if (!data && size) return kQerNoFile;
    // The content read into the frame is copied out of the block, so the caller may release the
    // block after the call.
    MemoryInput in(data, size);
    int32_t result = parse(in, frame, headerOnly, name);
    if (result != kQerRead) return result;
    return finish(frame, headerOnly);
}
