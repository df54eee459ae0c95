// Lazy decoding of a frame's packed grid channels and the frame's channel
// queries.
#include "kelto_render_max/cache/channel_decoding.h"

#include "kelto_render_max/cache/grid_channel.h"
#include "kelto_render_max/cache/sg_compressor.h"
#include "tests/cache/channel_decoding_fixture.h"
#include "tests/support/alloc_check.h"
#include "tests/support/log_capture.h"

#include <gtest/gtest.h>

#include <climits>
#include <cmath>

namespace {

using namespace channel_test;
using test_support::LogCapture;

// Cells of the 4 x 3 x 2 grid used by most tests here; a record for such a frame has to decode to
// exactly this many values.
const int N = 4 * 3 * 2;

TEST(ChannelDecoding, ChannelZeroIsTheEmptySlotAndNothingIsDecoded) {
    PackedRecords r;
    // The file does hold a record for channel 0, so an empty slot shows that the number itself is
    // refused and not that data is missing.
    r.add(0, rawStream(ramp(N, 1, 0))).add(1, rawStream(ramp(N, 1, 0)));
    FramePtr f = makeFrame(4, 3, 2, r);
    EXPECT_EQ(&f->getChannel(0), &f->channels[0]);
    EXPECT_EQ(&f->getChannel(-5), &f->channels[0]);
    EXPECT_FALSE(f->channels[0].valid);
    for (const GridChannelProxy<float>& slot : f->fileChannels) EXPECT_EQ(slot.data, nullptr);
    // No codec object exists yet, which shows that the requests above did not start a decode.
    EXPECT_EQ(f->compressor1, nullptr);
    // 26 to 31 have no file channel; above 31 is 31.
    EXPECT_EQ(&f->getChannel(40), &f->channels[31]);
    EXPECT_FALSE(f->channels[31].valid);
}

// Both codec forms; the slot shares the file channel's storage and a second
// request decodes nothing.
TEST(ChannelDecoding, DecodesOnFirstRequestOnceWithTheCodecFormOfTheVersion) {
    const std::vector<float> temp = ramp(N, 0.5f, -3.0f);
    std::vector<float> expected3;
    PackedRecords r;
    // Channel 2 is stored first, so the search for channel 1 has to step over a whole record by
    // its payload length.
    r.add(2, rawStream(ramp(N, 2, 0))).add(1, quantised3D(temp, 4, 3, 2, &expected3));
    FramePtr old = makeFrame(4, 3, 2, r, INT_MAX);
    GridChannelProxy<float>& t = old->getChannel(1);
    ASSERT_TRUE(t.valid);
    EXPECT_EQ(valuesOf(t), expected3);
    EXPECT_NE(old->compressor3, nullptr);
    EXPECT_EQ(old->compressor1, nullptr);
    EXPECT_EQ(t.data, old->fileChannels[1].data);
    // One reference belongs to the slot and one to the file channel; the values themselves exist
    // once.
    EXPECT_EQ(t.data->refs, 2);
    GridChannelData<float>* first = t.data;
    EXPECT_EQ(old->getChannel(1).data, first);
    // An unchanged pointer and count together show that the second request neither decoded again
    // nor took another reference.
    EXPECT_EQ(first->refs, 2);

    PackedRecords r5;
    r5.add(1, rawStream(temp));
    FramePtr v5 = makeFrame(4, 3, 2, r5, 5);
    EXPECT_EQ(valuesOf(v5->getChannel(1)), temp);
    EXPECT_NE(v5->compressor1, nullptr);
    EXPECT_EQ(v5->compressor3, nullptr);
}

TEST(ChannelDecoding, AMissingChannelIsLookedForAgainOnTheNextRequest) {
    PackedRecords r;
    r.add(1, rawStream(ramp(N, 1, 0)));
    FramePtr f = makeFrame(4, 3, 2, r);
    // The failed lookup must not be remembered in the slot, or the request after the new packed
    // data arrives would still find nothing.
    EXPECT_FALSE(f->getChannel(2).valid);
    PackedRecords withSmoke;
    withSmoke.add(1, rawStream(ramp(N, 1, 0))).add(2, rawStream(ramp(N, 3, 1)));
    // Allocating again replaces the packed words of a live frame. The size is counted in 32-bit
    // words, hence the factor 4 in the copy below.
    ASSERT_TRUE(f->allocatePackedGridData((long long)withSmoke.words().size()));
    std::memcpy(f->packedGridData, withSmoke.words().data(), withSmoke.words().size() * 4);
    EXPECT_EQ(valuesOf(f->getChannel(2)), ramp(N, 3, 1));
}

TEST(ChannelDecoding, TheUserMappingReadsAnotherFileChannel) {
    PackedRecords r;
    r.add(1, rawStream(ramp(N, 1, 0))).add(10, rawStream(ramp(N, 7, 2)));
    FramePtr f = makeFrame(4, 3, 2, r);
    f->channelMap[1] = 10;
    f->channelMap[2] = 10;
    EXPECT_EQ(valuesOf(f->getChannel(1)), ramp(N, 7, 2));
    // Two channels mapped to one file channel share one decoded storage.
    EXPECT_EQ(f->getChannel(2).data, f->channels[1].data);
    // The three holders are slot 1, slot 2 and file channel 10.
    EXPECT_EQ(f->channels[1].data->refs, 3);
}

TEST(ChannelDecoding, SpeedIsDerivedFromVelocity) {
    const std::vector<float> vx = ramp(N, 0.25f, -5), vy = ramp(N, -0.5f, 2), vz = ramp(N, 1.0f, 0);
    PackedRecords r;
    r.add(4, rawStream(vx)).add(5, rawStream(vy)).add(6, rawStream(vz));
    FramePtr f = makeFrame(4, 3, 2, r);
    const std::vector<float> speed = valuesOf(f->getChannel(3));
    ASSERT_EQ(speed.size(), size_t(N));
    for (int i = 0; i < N; ++i)
        EXPECT_FLOAT_EQ(speed[i], std::sqrt(vx[i] * vx[i] + vy[i] * vy[i] + vz[i] * vz[i])) << i;
    // The velocity slots were not requested here; deriving the speed filled them as a side effect.
    for (int c = 4; c <= 6; ++c) EXPECT_TRUE(f->channels[c].valid) << c;

    // A speed record in the file is never read, and without velocity there
    // is no speed.
    PackedRecords onlySpeed;
    // Two traps in one file: a speed record that must be ignored, and only one of the three
    // velocity components, which is not enough to derive a speed.
    onlySpeed.add(3, rawStream(vx)).add(4, rawStream(vx));
    FramePtr g = makeFrame(4, 3, 2, onlySpeed);
    EXPECT_FALSE(g->getChannel(3).valid);
}

TEST(ChannelDecoding, PackedColourExpandsIntoRedGreenAndBlue) {
    std::vector<uint32_t> cells(N, 0);
    // Cell 0 unpacks to red 255, green 128, blue 0, and cell 5 to red 1, green 2, blue 255. The
    // values differ per component, so a swapped byte order would show.
    cells[0] = 0xFF8000;
    cells[5] = 0x0102FF;
    PackedRecords r;
    r.add(18, colourPayload(cells));
    FramePtr f = makeFrame(4, 3, 2, r);
    f->channelMap[1] = 7;  // the user maps channel 1 to red
    // One request for green has to fill red and blue too, since all three come from the same
    // packed record.
    GridChannelProxy<float>& green = f->getChannel(8);
    ASSERT_TRUE(green.valid);
    ASSERT_TRUE(f->channels[7].valid);
    ASSERT_TRUE(f->channels[9].valid);
    EXPECT_FLOAT_EQ(f->channels[7].denseValues()[0], 1.0f);
    EXPECT_NEAR(green.denseValues()[0], 128.0f / 255.0f, 1e-6);
    EXPECT_FLOAT_EQ(f->channels[9].denseValues()[0], 0.0f);
    EXPECT_NEAR(f->channels[7].denseValues()[5], 1.0f / 255.0f, 1e-6);
    EXPECT_NEAR(green.denseValues()[5], 2.0f / 255.0f, 1e-6);
    EXPECT_NEAR(f->channels[9].denseValues()[5], 1.0f, 1e-6);
    // Slot 1 was not requested either. It reads file channel 7 through the map, so the colour
    // decode reached it along with slot 7.
    EXPECT_EQ(f->channels[1].data, f->channels[7].data);
    // The packed form is never reported and is not kept.
    EXPECT_FALSE(f->fileChannels[18].valid);
    EXPECT_FALSE(f->getChannel(18).valid);
    // Asking for it again does not replace the colour that slots share.
    GridChannelData<float>* red = f->channels[7].data;
    f->getChannel(18);
    // The addresses are compared, not the values: a repeated decode would give equal colours in
    // new storage and split the slots from each other.
    EXPECT_EQ(f->channels[7].data, red);
    EXPECT_EQ(f->fileChannels[7].data, red);
}

TEST(ChannelDecoding, AHolderOfTheChannelLockMayAskAgain) {
    PackedRecords r;
    r.add(1, rawStream(ramp(N, 1, 0)));
    FramePtr f = makeFrame(4, 3, 2, r);
    // getChannel takes the same lock inside. The depth of 1 afterwards shows that it gave back its
    // own level and left the caller's in place; a lock that was not recursive would hang here.
    f->lockChannels();
    EXPECT_TRUE(f->getChannel(1).valid);
    EXPECT_EQ(f->channelLockDepth, 1);
    f->unlockChannels();
    EXPECT_EQ(f->channelLock, 0);
    EXPECT_EQ(f->channelLockOwner, 0u);
}

TEST(ChannelDecoding, RangeOfADenseChannel) {
    PackedRecords r;
    r.add(1, rawStream({2, -1, 5, 0}));
    FramePtr f = makeFrame(4, 1, 1, r);
    float out[2] = {9, 9};
    EXPECT_TRUE(f->getChannelRange(1, out));
    EXPECT_FLOAT_EQ(out[0], -1.0f);
    // The second output is the extent, not the maximum: 5 - (-1) = 6. The storage itself keeps the
    // plain minimum and maximum, as the next two checks show.
    EXPECT_FLOAT_EQ(out[1], 6.0f);
    EXPECT_FLOAT_EQ(f->channels[1].data->min, -1.0f);
    EXPECT_FLOAT_EQ(f->channels[1].data->max, 5.0f);

    // The 9s are markers that tell written outputs from untouched ones. A valid number without
    // data writes the default range 0 and 1, while a number outside 0 to 31 leaves the outputs
    // alone.
    out[0] = out[1] = 9;
    EXPECT_FALSE(f->getChannelRange(2, out));
    EXPECT_FLOAT_EQ(out[0], 0.0f);
    EXPECT_FLOAT_EQ(out[1], 1.0f);
    out[0] = out[1] = 9;
    EXPECT_FALSE(f->getChannelRange(32, out));
    EXPECT_FALSE(f->getChannelRange(-1, out));
    EXPECT_FLOAT_EQ(out[0], 9.0f);
}

// A range known for a file channel before decoding reaches the slots that
// read that file channel; a slot without data reports none.
TEST(ChannelDecoding, AFileChannelRangeReachesTheSlotsThatMapToIt) {
    PackedRecords r;
    // The four values are 0, 37, 74 and 10, so a scan of the data could not give the range -2 to 8
    // set below; that range can only come from the earlier call.
    r.add(10, rawStream(ramp(4, 1, 0)));
    FramePtr f = makeFrame(4, 1, 1, r);
    f->channelMap[1] = 10;
    // Set while nothing is decoded, so the frame has to keep the range until the storage exists
    // and then hand it on.
    f->setFileChannelRange(10, -2.0f, 8.0f);  // file channel 10 is read by slot 1
    f->setFileChannelRange(2, 0.0f, 1.0f);    // no data for file channel 2
    float out[2];
    EXPECT_TRUE(f->getChannelRange(1, out));
    EXPECT_FLOAT_EQ(out[0], -2.0f);
    // The extent again: 8 - (-2) = 10.
    EXPECT_FLOAT_EQ(out[1], 10.0f);
    EXPECT_FLOAT_EQ(f->fileChannels[10].data->min, -2.0f);
    // A range set for a channel without data does not make the channel count as present; the
    // default 0 and 1 come back.
    EXPECT_FALSE(f->getChannelRange(2, out));
    EXPECT_FLOAT_EQ(out[1], 1.0f);
    // Slot 10 reads file channel 10 as well.
    EXPECT_TRUE(f->getChannelRange(10, out));
    EXPECT_FLOAT_EQ(out[0], -2.0f);
}

TEST(ChannelDecoding, ReadVoxelChannelsClampsTheCell) {
    const int n = 5;
    std::vector<float> a(4 * 3 * n), b(4 * 3 * n);
    // Each cell holds its own index, and the second channel holds the negative, so a wrong cell
    // and a wrong channel are both visible in the result.
    for (size_t i = 0; i < a.size(); ++i) {
        a[i] = float(i);
        b[i] = -float(i);
    }
    PackedRecords r;
    r.add(1, rawStream(a)).add(2, rawStream(b));
    FramePtr f = makeFrame(4, 3, n, r);
    // The slots are filled first, so that the voxel reads below find decoded data in them.
    f->getChannel(1);
    f->getChannel(2);
    // Clamped to the 4 x 3 x 5 grid this becomes cell (0, 0, 4), whose index is 0 + 4 * (0 + 3 *
    // 4) = 48; the outputs are 48 and -48.
    const int32_t cell[3] = {-3, 0, n + 4};
    float out[3] = {7, 7, 7};
    // The result is 1 although two of the three slots hold data, so it tells whether something was
    // read and is not a count.
    EXPECT_EQ(f->readVoxelChannels(cell, 1, 3, out), 1);
    const float expected = float(0 + 4 * (0 + 3 * (n - 1)));
    EXPECT_FLOAT_EQ(out[0], expected);
    EXPECT_FLOAT_EQ(out[1], -expected);
    EXPECT_FLOAT_EQ(out[2], 0.0f);  // slot 3 holds nothing
    // Slots 4 and 5 are both empty: the result is 0 and the outputs are still overwritten with
    // zeros.
    EXPECT_EQ(f->readVoxelChannels(cell, 4, 2, out), 0);
    EXPECT_FLOAT_EQ(out[0], 0.0f);
    EXPECT_FLOAT_EQ(out[1], 0.0f);
}

// Damaged packed data: the channel stays absent, the fault is logged, and
// nothing is read outside the packed words (AddressSanitizer watches).
TEST(ChannelDecoding, DamagedRecordsLeaveTheChannelAbsent) {
    std::vector<uint32_t> cells(N, 0x123456);
    std::vector<uint8_t> colour = colourPayload(cells);
    // A sound zlib stream with a true byte count, but it inflates to 23 cells where the grid needs
    // 24.
    std::vector<uint8_t> shortStream = colourPayload(std::vector<uint32_t>(N - 1, 0x123456));
    std::vector<uint8_t> badCodec = rawStream(ramp(N, 1, 0));
    badCodec[0] = 0x55;  // unknown version word

    struct Case {
        const char* name;
        PackedRecords records;
        int channel;
        const char* message;
    };
    std::vector<Case> cases;
    // The record announces 1000 words and only one follows.
    cases.push_back({"payload past the end", PackedRecords().word(1).word(1000).word(0), 1,
                     "[ERROR] Invalid cache file!\n"});
    // The bad length sits on channel 2 while channel 1 is requested, so the length must be checked
    // even for records that are only skipped. Added to a position in 32 bits, INT_MAX would
    // overflow.
    cases.push_back({"huge payload of a record passed over", PackedRecords().word(2).word(INT_MAX).word(0).word(0),
                     1, "[ERROR] Invalid cache file!\n"});
    cases.push_back({"colour byte count past the payload", PackedRecords().add(18, colourPayload(cells, 1 << 20)),
                     8, "[ERROR] Invalid cache file!\n"});
    // colourPayload replaces only counts below -1, so this -1 is written to the record as it is.
    cases.push_back({"negative colour byte count", PackedRecords().add(18, colourPayload(cells, -1)), 8,
                     "[ERROR] Invalid cache file!\n"});
    // One word is 4 bytes, less than the 8 bytes of the count itself, so the count must not be
    // read before the payload length is checked.
    cases.push_back({"colour payload shorter than its count", PackedRecords().word(18).word(1).word(5), 8,
                     "[ERROR] Invalid cache file!\n"});
    cases.push_back({"short zlib stream", PackedRecords().add(18, shortStream), 8, "Decompressing Zip"});
    // The stored count still gives the full stream length. Six bytes are cut and padding to whole
    // words puts back at most three, so the count stays larger than what the payload holds.
    cases.push_back({"zlib stream cut off", PackedRecords().add(18, std::vector<uint8_t>(colour.begin(),
                                                                                        colour.end() - 6)),
                     8, "[ERROR] Invalid cache file!\n"});
    cases.push_back({"bad codec stream", PackedRecords().add(1, badCodec), 1, "[ERROR] Invalid cache file!\n"});
    // A payload length of zero stops the search, so the good record for channel 1 behind it is not
    // reached. No message is demanded for this case.
    cases.push_back({"empty record ends the walk", PackedRecords().word(2).word(0).add(1, rawStream(ramp(N, 1, 0))),
                     1, nullptr});

    for (Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Declared outside the inner block, so the frame and the log are destroyed before the leak
        // check below.
        test_support::LiveBlocks blocks;
        {
            LogCapture log;
            FramePtr f = makeFrame(4, 3, 2, c.records);
            GridChannelProxy<float>& slot = f->getChannel(c.channel);
            EXPECT_FALSE(slot.valid);
            EXPECT_FALSE(slot.rangeKnown());
            // The file channel must be empty as well as the slot: a half-filled one left behind
            // would be picked up by the next request.
            int m = f->mappedChannel(c.channel);
            EXPECT_FALSE(f->fileChannels[m].valid);
            EXPECT_EQ(f->fileChannels[m].data, nullptr);
            EXPECT_FALSE(f->fileChannels[18].valid);
            if (c.message) {
                EXPECT_NE(log.text().find(c.message), std::string::npos) << log.text();
            }
            float out[2];
            EXPECT_FALSE(f->getChannelRange(c.channel, out));
        }
        blocks.expectLeakFree();
    }
}

// Every allocation of a decode may fail: the channel is then absent, nothing
// leaks, and a later request decodes it.
TEST(ChannelDecoding, ShortageDuringDecodingIsRecoverable) {
    const std::vector<float> vx = ramp(N, 1, 0), vy = ramp(N, 2, 0), vz = ramp(N, 3, 0);
    std::vector<uint32_t> cells(N, 0x00FF00);
    PackedRecords r;
    r.add(4, rawStream(vx)).add(5, rawStream(vy)).add(6, rawStream(vz)).add(18, colourPayload(cells));
    // Channel 3 needs three codec streams and a derived result, channel 8 the zlib path with three
    // outputs, so the two cover different allocations.
    for (int channel : {3, 8}) {
        for (int skip = 0; skip < 40; ++skip) {
            SCOPED_TRACE(testing::Message() << "channel " << channel << " skip " << skip);
            test_support::LiveBlocks blocks;
            {
                FramePtr f = makeFrame(4, 3, 2, r);
                ASSERT_TRUE(f);
                {
                    // The fault scope ends before the second request, which must then succeed. The
                    // outcome of this first request is not checked, because it depends on where
                    // the failure falls.
                    kelto_test::FaultScope fault(1, skip);
                    f->getChannel(channel);
                }
                GridChannelProxy<float>& slot = f->getChannel(channel);
                ASSERT_TRUE(slot.valid);
                if (channel == 3) {
                    // At cell 7 the ramp gives (7 * 37) % 101 = 57, so the velocity is (57, 114,
                    // 171) and the speed about 213.27.
                    EXPECT_FLOAT_EQ(slot.denseValues()[7], std::sqrt(vx[7] * vx[7] + vy[7] * vy[7] + vz[7] * vz[7]));
                } else {
                    EXPECT_FLOAT_EQ(slot.denseValues()[7], 1.0f);
                    EXPECT_FLOAT_EQ(f->getChannel(7).denseValues()[7], 0.0f);
                }
            }
            blocks.expectLeakFree();
        }
    }
}

// Speed from sparse velocity storage goes through the import library's
// voxel reads.
float readStub(void*, int32_t, long long cell) { return float(cell % 5); }

TEST(ChannelDecoding, SpeedFromSparseVelocity) {
    SparseGridEntries entries;
    entries.ReadVDBvoxel = readStub;
    // The entry table is registered by address and lives on this function's stack, so it has to be
    // unregistered before the function returns.
    setSparseGridEntries(&entries);
    FramePtr f = makeFrame(4, 3, 2, PackedRecords());
    const int32_t size[3] = {4, 3, 2};
    // Only an address to stand for the grid: the stub does not look at the pointer it gets.
    int dummy = 0;
    for (int c = 4; c <= 6; ++c) {
        // Attached to the file channels rather than the slots, so the request has to take the data
        // over through the channel map. There are no packed records to decode.
        ASSERT_TRUE(cdlAttachSparseChannel(&f->fileChannels[c], &dummy, 0, size, 1, 0));
    }
    const std::vector<float> speed = valuesOf(f->getChannel(3));
    ASSERT_EQ(speed.size(), size_t(N));
    // The stub gives all three components the same value v = i % 5, so the speed is sqrt(3 * v *
    // v) = sqrt(3) * v.
    for (int i = 0; i < N; ++i) EXPECT_FLOAT_EQ(speed[i], std::sqrt(3.0f) * float(i % 5)) << i;
    // The frame is destroyed first, while the entries are still registered, and the entries are
    // removed after it.
    f.reset();
    setSparseGridEntries(nullptr);
}

}  // namespace
