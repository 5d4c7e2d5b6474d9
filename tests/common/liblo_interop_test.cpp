// Interoperability with liblo: what liblo writes we parse and dispatch with the right arguments,
// and what our writers build liblo reads back.
#include <gtest/gtest.h>
#include <lo/lo.h>

#include <cstring>
#include <memory>

#include "kavrel_osc.h"
#include "osc_test_support.h"

namespace {

using osc_test::Bytes;
using osc_test::g_calls;

struct MessageDeleter { void operator()(lo_message m) const { lo_message_free(m); } };
struct BundleDeleter { void operator()(lo_bundle b) const { lo_bundle_free_recursive(b); } };
struct BlobDeleter { void operator()(lo_blob b) const { lo_blob_free(b); } };
using Message = std::unique_ptr<std::remove_pointer_t<lo_message>, MessageDeleter>;
using Bundle = std::unique_ptr<std::remove_pointer_t<lo_bundle>, BundleDeleter>;
using Blob = std::unique_ptr<std::remove_pointer_t<lo_blob>, BlobDeleter>;

// With no target buffer liblo allocates one with malloc and reports its size; the bytes are copied
// into a vector and the buffer must be released with free, not delete.
Bytes serialise(lo_message m, const char* path) {
    size_t size = 0;
    void* data = lo_message_serialise(m, path, nullptr, &size);
    Bytes out(static_cast<uint8_t*>(data), static_cast<uint8_t*>(data) + size);
    std::free(data);
    return out;
}

Bytes serialise(lo_bundle b) {
    size_t size = 0;
    void* data = lo_bundle_serialise(b, nullptr, &size);
    Bytes out(static_cast<uint8_t*>(data), static_cast<uint8_t*>(data) + size);
    std::free(data);
    return out;
}

// The recorded arg_ptr values point into packet, so the caller must keep the vector alive and
// unchanged while it reads g_calls.
int32_t dispatch(const Bytes& packet) {
    g_calls.clear();
    return KAVREL_OSC_ParsePacket(packet.data(), static_cast<uint32_t>(packet.size()), osc_test::kRecordRoot);
}

// Eight arguments, as many as the parser records for a message, so none is dropped. Reading a
// later one correctly also shows that the padding before it was understood, such as the 6-byte
// blob padded to 8.
TEST(FromLiblo, EveryArgumentTypeReadsBackThroughOurReaders) {
    const uint8_t blob_data[] = {0xF0, 0x7E, 0x7F, 0x06, 0x01, 0xF7};
    Blob blob(lo_blob_new(sizeof blob_data, blob_data));
    Message m(lo_message_new());
    lo_message_add_int32(m.get(), -123456);
    lo_message_add_float(m.get(), 0.75f);
    lo_message_add_string(m.get(), "hello");
    lo_message_add_blob(m.get(), blob.get());
    // Needs more than 32 bits, so a reader that dropped or swapped half of the value would fail.
    lo_message_add_int64(m.get(), -(int64_t{1} << 40));
    lo_message_add_double(m.get(), -2.5);
    lo_message_add_char(m.get(), 'q');
    // Status first, then the two data bytes, then a zero: KAVREL_OSC_GetMIDI must find the status
    // in the first byte.
    uint8_t midi[4] = {0x90, 0x3C, 0x64, 0x00};
    lo_message_add_midi(m.get(), midi);
    const Bytes packet = serialise(m.get(), "/b/c");

    ASSERT_EQ(dispatch(packet), 0);
    ASSERT_EQ(g_calls.size(), 2u);  // "/b/c" and "/b/*"
    const osc_test::Call& call = g_calls[0];
    EXPECT_EQ(call.method_arg, 0x12u);
    EXPECT_EQ(call.original_path, "/b/c");
    ASSERT_EQ(call.types, "ifsbhdcm");
    EXPECT_EQ(KAVREL_OSC_GetInt(call.arg_ptr[0]), -123456);
    EXPECT_EQ(KAVREL_OSC_GetFloat(call.arg_ptr[1]), 0.75f);
    EXPECT_STREQ(KAVREL_OSC_GetString(call.arg_ptr[2]), "hello");
    ASSERT_EQ(KAVREL_OSC_GetBlobLength(call.arg_ptr[3]), sizeof blob_data);
    EXPECT_EQ(std::memcmp(KAVREL_OSC_GetBlobData(call.arg_ptr[3]), blob_data, sizeof blob_data), 0);
    EXPECT_EQ(KAVREL_OSC_GetLongLong(call.arg_ptr[4]), -(int64_t{1} << 40));
    EXPECT_EQ(KAVREL_OSC_GetDouble(call.arg_ptr[5]), -2.5);
    EXPECT_EQ(KAVREL_OSC_GetChar(call.arg_ptr[6]), 'q');
    const midi_event_word_t w = KAVREL_OSC_GetMIDI(call.arg_ptr[7]);
    EXPECT_EQ(w.status, 0x90u);
    EXPECT_EQ(w.data1, 0x3Cu);
    EXPECT_EQ(w.data2, 0x64u);
}

TEST(FromLiblo, DatalessTagsTimetagAndSymbol) {
    Message m(lo_message_new());
    lo_message_add_true(m.get());
    lo_message_add_false(m.get());
    lo_message_add_nil(m.get());
    lo_message_add_infinitum(m.get());
    lo_message_add_timetag(m.get(), lo_timetag{12, 34});
    lo_message_add_symbol(m.get(), "sym");
    const Bytes packet = serialise(m.get(), "/a");

    ASSERT_EQ(dispatch(packet), 0);
    ASSERT_EQ(g_calls.size(), 1u);
    const osc_test::Call& call = g_calls[0];
    ASSERT_EQ(call.types, "TFNItS");
    const osc_timetag_t t = KAVREL_OSC_GetTimetag(call.arg_ptr[4]);
    EXPECT_EQ(t.seconds, 12u);
    EXPECT_EQ(t.fraction, 34u);
    EXPECT_STREQ(KAVREL_OSC_GetString(call.arg_ptr[5]), "sym");
}

TEST(FromLiblo, BundleDispatchesEachMessageWithItsTimetag) {
    Bundle b(lo_bundle_new(lo_timetag{3, 7}));
    for (int i = 0; i < 3; ++i) {
        // A raw handle, since the bundle's deleter frees its messages too; wrapped in a Message it
        // would be freed at the end of each pass while the bundle still refers to it.
        lo_message m = lo_message_new();
        lo_message_add_int32(m, i);
        lo_bundle_add_message(b.get(), "/a", m);
    }
    const Bytes packet = serialise(b.get());

    ASSERT_EQ(dispatch(packet), 0);
    ASSERT_EQ(g_calls.size(), 3u);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(g_calls[i].timetag.seconds, 3u);
        EXPECT_EQ(g_calls[i].timetag.fraction, 7u);
        ASSERT_EQ(g_calls[i].types, "i");
        EXPECT_EQ(KAVREL_OSC_GetInt(g_calls[i].arg_ptr[0]), i);
    }
}

struct Deserialised {
    Message message;
    int result = 0;
};

// liblo's argument pointers need not be aligned for their type: read them bytewise.
template <typename T>
T value_of(const lo_arg* arg) {
    T v;
    std::memcpy(&v, arg, sizeof v);
    return v;
}

const uint8_t* bytes_of(const lo_arg* arg) { return reinterpret_cast<const uint8_t*>(arg); }

// Returns a null message when liblo rejects the bytes, with its error code in result. The copy is
// gone on return, so the message has to hold its own data.
Deserialised deserialise(const uint8_t* begin, const uint8_t* end) {
    Bytes copy(begin, end);  // liblo may byte-swap in place
    Deserialised d;
    d.message.reset(lo_message_deserialise(copy.data(), copy.size(), &d.result));
    return d;
}

// Each writer returns the position after what it wrote, so the calls chain and the packet is buf
// up to p: 8 bytes of address, 12 of tags and 60 of arguments, 80 in all of the 256.
TEST(ToLiblo, OurWritersBuildAMessageLibloReads) {
    uint8_t buf[256];
    const uint8_t blob_data[] = {1, 2, 3, 4, 5};
    uint8_t* p = KAVREL_OSC_PutString(buf, "/midi1");
    p = KAVREL_OSC_PutString(p, ",ifsbhdcmt");
    p = KAVREL_OSC_PutInt(p, -7);
    p = KAVREL_OSC_PutFloat(p, 1.25f);
    // Exactly four characters: the terminating NUL needs a further word, so this takes 8 bytes.
    p = KAVREL_OSC_PutString(p, "abcd");
    p = KAVREL_OSC_PutBlob(p, blob_data, sizeof blob_data);
    p = KAVREL_OSC_PutLongLong(p, int64_t{1} << 33);
    p = KAVREL_OSC_PutDouble(p, 1e-3);
    p = KAVREL_OSC_PutChar(p, 'Z');
    p = KAVREL_OSC_PutMIDI(p, kavrel_midi_word(0xB0, 0x07, 0x64));
    p = KAVREL_OSC_PutTimetag(p, {5, 6});

    const Deserialised d = deserialise(buf, p);
    ASSERT_NE(d.message, nullptr) << "liblo result " << d.result;
    ASSERT_STREQ(lo_message_get_types(d.message.get()), "ifsbhdcmt");
    lo_arg** argv = lo_message_get_argv(d.message.get());
    EXPECT_EQ(value_of<int32_t>(argv[0]), -7);
    EXPECT_EQ(value_of<float>(argv[1]), 1.25f);
    EXPECT_STREQ(reinterpret_cast<const char*>(argv[2]), "abcd");
    // A blob argument is laid out as lo_blob expects, a size followed by the data, so the pointer
    // can be used as one. It belongs to the message and must not be freed separately.
    lo_blob blob = reinterpret_cast<lo_blob>(argv[3]);
    ASSERT_EQ(lo_blob_datasize(blob), sizeof blob_data);
    EXPECT_EQ(std::memcmp(lo_blob_dataptr(blob), blob_data, sizeof blob_data), 0);
    EXPECT_EQ(value_of<int64_t>(argv[4]), int64_t{1} << 33);
    EXPECT_EQ(value_of<double>(argv[5]), 1e-3);
    // A char travels as a 32-bit word with the character in its low byte, so the whole word is
    // read and then narrowed.
    EXPECT_EQ(static_cast<char>(value_of<int32_t>(argv[6])), 'Z');
    EXPECT_EQ(bytes_of(argv[7])[0], 0xB0);
    EXPECT_EQ(bytes_of(argv[7])[1], 0x07);
    EXPECT_EQ(bytes_of(argv[7])[2], 0x64);
    EXPECT_EQ(bytes_of(argv[7])[3], 0x00);
    const lo_timetag t = value_of<lo_timetag>(argv[8]);
    EXPECT_EQ(t.sec, 5u);
    EXPECT_EQ(t.frac, 6u);
}

// Every blob size pads correctly, or liblo would reject the message or misplace what follows.
TEST(ToLiblo, BlobsOfEverySizeUpToEightKeepTheNextArgument) {
    // The pad runs through 0, 3, 2, 1, 0, 3, 2, 1, 0 bytes as n goes from 0 to 8. At n = 5 the
    // blob takes 4 + 5 + 3 = 12 bytes; a missing pad byte would move the 77 off its place.
    for (uint32_t n = 0; n <= 8; ++n) {
        uint8_t buf[64];
        const uint8_t data[8] = {9, 8, 7, 6, 5, 4, 3, 2};
        uint8_t* p = KAVREL_OSC_PutString(buf, "/a");
        p = KAVREL_OSC_PutString(p, ",bi");
        p = KAVREL_OSC_PutBlob(p, data, n);
        p = KAVREL_OSC_PutInt(p, 77);
        const Deserialised d = deserialise(buf, p);
        ASSERT_NE(d.message, nullptr) << "blob of " << n << ": liblo result " << d.result;
        lo_arg** argv = lo_message_get_argv(d.message.get());
        EXPECT_EQ(lo_blob_datasize(reinterpret_cast<lo_blob>(argv[0])), n);
        EXPECT_EQ(value_of<int32_t>(argv[1]), 77) << "blob of " << n;
    }
}

}  // namespace
