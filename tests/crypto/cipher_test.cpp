#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/provider.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <random>

#include "common/build_config.h"
#include "crypto/cipher.h"
#include "crypto/key_schedule.h"
#include "reference.h"
#include "support/error_of.h"
#include "support/testsupport.h"

using namespace tidoran::crypto;
using tidoran::test::ErrorOf;
using tidoran::test::FileSizeLimit;
using tidoran::test::ReadFile;
using tidoran::test::TempDir;
using tidoran::test::WriteFile;
namespace fs = std::filesystem;

namespace {

using Block = std::array<uint8_t, 8>;

TKey128 KeyOf(const std::string& text) {
    TKey128 k{};
    std::memcpy(k.data(), text.data(), k.size());
    return k;
}

const TKey128 kZeroKey{};
const TKey128 kOtherKey = KeyOf("Verdalund SMS 01");

std::string Pattern(size_t n, unsigned seed = 1) {
    std::mt19937 rng(seed);
    std::string s(n, '\0');
    for (char& c : s) c = static_cast<char>(rng());
    return s;
}

TBlowfishCipher CipherWith(const TKey128& key) {
    TBlowfishCipher c;
    c.SetKey(key);
    return c;
}

Block Transformed(const CipherTables& t, Block b, bool encrypt) {
    TransformBlock(t, b.data(), encrypt);
    return b;
}

void ExpectSameTables(const CipherTables& got, const CipherTables& want) {
    for (int i = 0; i < 18; ++i) EXPECT_EQ(got.P[i], want.P[i]) << "P[" << i << "]";
    for (int b = 0; b < 4; ++b)
        for (int i = 0; i < 256; ++i) ASSERT_EQ(got.S[b][i], want.S[b][i]) << "S" << b << "[" << i << "]";
}

}  // namespace

// The model's tables come from its own computation of pi; check its start against the known digits.
TEST(PiDigits, BeginAsPublished) {
    const std::vector<uint32_t> pi = ref::PiWords(20);
    EXPECT_EQ(pi[0], 0x243F6A88u);
    EXPECT_EQ(pi[1], 0x85A308D3u);
    EXPECT_EQ(pi[18], 0xD1310BA6u);
    EXPECT_EQ(pi[19], 0x98DFB5ACu);
}

// With every switch set to published Blowfish the model must agree with OpenSSL, which checks all
// 1042 words of the model's pi and its rounds; the upload variant must not.
TEST(PublishedBlowfish, AgreesWithModelAndDiffersFromUploadCipher) {
    std::unique_ptr<OSSL_PROVIDER, decltype(&OSSL_PROVIDER_unload)> legacy(OSSL_PROVIDER_load(nullptr, "legacy"),
                                                                            &OSSL_PROVIDER_unload);
    std::unique_ptr<OSSL_PROVIDER, decltype(&OSSL_PROVIDER_unload)> base(OSSL_PROVIDER_load(nullptr, "default"),
                                                                          &OSSL_PROVIDER_unload);
    std::unique_ptr<EVP_CIPHER, decltype(&EVP_CIPHER_free)> bf(EVP_CIPHER_fetch(nullptr, "BF-ECB", nullptr),
                                                               &EVP_CIPHER_free);
    if (!legacy || !bf) GTEST_SKIP() << "OpenSSL's legacy provider with BF-ECB is not available";

    auto openssl = [&](const TKey128& key, const Block& in) {
        std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(),
                                                                            &EVP_CIPHER_CTX_free);
        Block out{};
        int len = 0;
        EXPECT_EQ(EVP_EncryptInit_ex2(ctx.get(), bf.get(), nullptr, nullptr, nullptr), 1);
        EXPECT_EQ(EVP_CIPHER_CTX_set_key_length(ctx.get(), 16), 1);
        EXPECT_EQ(EVP_EncryptInit_ex2(ctx.get(), nullptr, key.data(), nullptr, nullptr), 1);
        EXPECT_EQ(EVP_CIPHER_CTX_set_padding(ctx.get(), 0), 1);
        EXPECT_EQ(EVP_EncryptUpdate(ctx.get(), out.data(), &len, in.data(), 8), 1);
        EXPECT_EQ(len, 8);
        return out;
    };

    std::mt19937 rng(7);
    for (const TKey128& key : {kZeroKey, kOtherKey}) {
        const CipherTables published = ref::ExpandKey(key, ref::kPublishedBlowfish);
        const CipherTables upload = ExpandKey(key);
        for (int i = 0; i < 4; ++i) {
            Block in{};
            if (i > 0)
                for (auto& b : in) b = static_cast<uint8_t>(rng());
            const Block theirs = openssl(key, in);
            EXPECT_EQ(ref::TransformBlock(published, in, true, ref::kPublishedBlowfish), theirs);
            EXPECT_NE(Transformed(upload, in, true), theirs);
        }
    }
}

class KnownAnswer : public ::testing::TestWithParam<TKey128> {};

TEST_P(KnownAnswer, KeyFoldingAndScheduleMatchModel) {
    ExpectSameTables(detail::FoldKey(GetParam()), ref::FoldKey(GetParam()));
    ExpectSameTables(ExpandKey(GetParam()), ref::ExpandKey(GetParam()));
}

TEST_P(KnownAnswer, ZeroBlockIsEvenAndOddWordsLittleEndian) {
    const CipherTables t = ref::ExpandKey(GetParam());
    uint32_t even = 0, odd = 0;
    for (int i = 0; i < 18; i += 2) {
        even ^= t.P[i];
        odd ^= t.P[i + 1];
    }
    Block want{};
    for (int b = 0; b < 4; ++b) {
        want[b] = static_cast<uint8_t>(even >> (8 * b));
        want[4 + b] = static_cast<uint8_t>(odd >> (8 * b));
    }
    EXPECT_EQ(Transformed(ExpandKey(GetParam()), Block{}, true), want);
    EXPECT_EQ(ref::TransformBlock(t, Block{}, true), want);
}

TEST_P(KnownAnswer, FileOutputsMatchModelLayout) {
    TempDir dir;
    const TBlowfishCipher cipher = CipherWith(GetParam());
    const Block zeroOut = ref::TransformBlock(ref::ExpandKey(GetParam()), Block{}, true);
    for (size_t n : {0, 7, 8, 9, 17}) {
        SCOPED_TRACE(n);
        const std::string input = Pattern(n, static_cast<unsigned>(n));
        WriteFile(dir / "in", input);
        cipher.EncryptFile(dir / "in", dir / "out");
        const std::string out = ReadFile(dir / "out");
        EXPECT_EQ(out.size(), (n / 8 + 1) * 8);
        EXPECT_EQ(out, ref::EncryptBytes(GetParam(), input));
        if (n % 8 == 0) {  // the trailing block is eight zero bytes before the transform
            EXPECT_EQ(out.substr(out.size() - 8), std::string(zeroOut.begin(), zeroOut.end()));
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Keys, KnownAnswer, ::testing::Values(kZeroKey, kOtherKey),
                         [](const auto& info) { return info.index == 0 ? "ZeroKey" : "OtherKey"; });

// Fixed values, so that a change that moved the model and the library alike would still show.
// They were first computed by a separate script from its own digits of pi.
TEST(KnownAnswer, EmptyInputPinned) {
    auto hex = [](const std::string& bytes) {
        std::string h;
        for (unsigned char c : bytes) h += "0123456789abcdef"[c >> 4], h += "0123456789abcdef"[c & 15];
        return h;
    };
    EXPECT_EQ(hex(CipherWith(kZeroKey).EncryptBuffer("")), "7d7eb5692469e78e");
    EXPECT_EQ(hex(CipherWith(kOtherKey).EncryptBuffer("")), "190cd03f4a1c8bef");
}

TEST(TransformBlock, AgreesWithRoundByRoundModel) {
    std::mt19937 rng(11);
    for (int k = 0; k < 16; ++k) {
        TKey128 key;
        for (auto& b : key) b = static_cast<uint8_t>(rng());
        const CipherTables lib = ExpandKey(key);
        const CipherTables model = ref::ExpandKey(key);
        for (int i = 0; i < 32; ++i) {
            Block in;
            for (auto& b : in) b = static_cast<uint8_t>(rng());
            for (bool encrypt : {true, false}) {
                const Block want = ref::TransformBlock(model, in, encrypt);
                ASSERT_EQ(Transformed(lib, in, encrypt), want);
                // The model is sensitive to the points that set this cipher apart.
                ASSERT_NE(ref::TransformBlock(model, in, encrypt, {false, true, true}), want);
                ASSERT_NE(ref::TransformBlock(model, in, encrypt, {true, false, true}), want);
            }
            // The model's decrypt direction undoes its encrypt direction step by step.
            ASSERT_EQ(ref::TransformBlock(model, ref::TransformBlock(model, in, true), false), in);
        }
    }
}

TEST(TransformBlock, TwiceGivesTheBlockBack) {
    const CipherTables t = ExpandKey(kOtherKey);
    const Block in{1, 2, 3, 4, 5, 6, 7, 8};
    for (bool first : {true, false})
        for (bool second : {true, false}) EXPECT_EQ(Transformed(t, Transformed(t, in, first), second), in);
}

TEST(TransformBlock, ManyBlocksEqualsOneAtATime) {
    const CipherTables t = ExpandKey(kOtherKey);
    std::string data = Pattern(8 * 33);
    std::string one = data;
    TransformBlocks(t, reinterpret_cast<uint8_t*>(data.data()), 33, true);
    for (size_t i = 0; i < 33; ++i) TransformBlock(t, reinterpret_cast<uint8_t*>(one.data() + 8 * i), true);
    EXPECT_EQ(data, one);
}

TEST(ExpandKey, KeyByteZeroReachesEveryFourthEntry) {
    TKey128 changed = kOtherKey;
    changed[0] ^= 0x01;
    const CipherTables a = detail::FoldKey(kOtherKey), b = detail::FoldKey(changed);
    for (int i = 0; i < 18; ++i) EXPECT_EQ(a.P[i] != b.P[i], i % 4 == 0) << "P[" << i << "] after folding";
    // The transform is an XOR with P entries only, so the schedule maps a key difference linearly:
    // the same five entries differ afterwards (the model agrees, see KnownAnswer), and so does
    // bit 24 of the left half of every output.
    const CipherTables x = ExpandKey(kOtherKey), y = ExpandKey(changed);
    for (int i = 0; i < 18; ++i) EXPECT_EQ(x.P[i] != y.P[i], i % 4 == 0) << "P[" << i << "] after the schedule";
    EXPECT_EQ(Transformed(x, Block{}, true)[3] ^ Transformed(y, Block{}, true)[3], 0x01);
}

TEST(Layout, EqualAlignedBlocksGiveEqualOutput) {
    std::string input = Pattern(40);
    input.replace(24, 8, input.substr(8, 8));
    const std::string out = CipherWith(kOtherKey).EncryptBuffer(input);
    EXPECT_EQ(out.substr(8, 8), out.substr(24, 8));
    EXPECT_NE(out.substr(0, 8), out.substr(8, 8));
}

TEST(Layout, RoundTripEverySizeUpTo100) {
    TempDir dir;
    const TBlowfishCipher cipher = CipherWith(kOtherKey);
    for (size_t n = 0; n <= 100; ++n) {
        SCOPED_TRACE(n);
        const std::string input = Pattern(n, static_cast<unsigned>(n + 100));
        WriteFile(dir / "in", input);
        cipher.EncryptFile(dir / "in", dir / "enc");
        const std::string enc = ReadFile(dir / "enc");
        ASSERT_EQ(enc.size(), TBlowfishCipher::OutBufSizeNeeded(static_cast<uint32_t>(n)));
        ASSERT_EQ(enc, cipher.EncryptBuffer(input));
        cipher.DecryptFile(dir / "enc", dir / "dec");
        ASSERT_EQ(ReadFile(dir / "dec"), input);
        ASSERT_EQ(cipher.DecryptBuffer(enc), input);
    }
}

TEST(Layout, RoundTripSeveralMebibytes) {
    TempDir dir;
    const TBlowfishCipher cipher = CipherWith(kOtherKey);
    const std::string input = Pattern((5u << 20) + 5);  // crosses the read chunks, ends in a partial block
    WriteFile(dir / "in", input);
    cipher.EncryptFile(dir / "in", dir / "enc");
    const std::string enc = ReadFile(dir / "enc");
    EXPECT_EQ(enc, cipher.EncryptBuffer(input));
    cipher.EncryptFile(dir / "in", dir / "enc2");
    EXPECT_EQ(ReadFile(dir / "enc2"), enc);  // no random element
    cipher.DecryptFile(dir / "enc", dir / "dec");
    EXPECT_TRUE(ReadFile(dir / "dec") == input);
}

TEST(Layout, OutBufSizeNeeded) {
    const std::pair<uint32_t, uint32_t> cases[] = {
        {0, 8}, {1, 8}, {7, 8}, {8, 16}, {9, 16}, {0xFFFFFFF7u, 0xFFFFFFF8u}, {0xFFFFFFF8u, 0}, {0xFFFFFFFFu, 0}};
    for (const auto& [in, want] : cases) EXPECT_EQ(TBlowfishCipher::OutBufSizeNeeded(in), want) << in;
}

TEST(Layout, KeyIsKeptAndUsed) {
    TBlowfishCipher c;
    TKey128 k;
    c.GetKey(k);
    EXPECT_EQ(k, kZeroKey);
    c.SetKey(kOtherKey);
    c.GetKey(k);
    EXPECT_EQ(k, kOtherKey);
    EXPECT_NE(c.EncryptBuffer("abc"), CipherWith(kZeroKey).EncryptBuffer("abc"));
    EXPECT_EQ(c.CipherMode(), TCipherMode::cmECB);
}

TEST(EncryptFileErrors, MissingInputCreatesNoOutput) {
    TempDir dir;
    const auto in = dir / "missing.txt", out = dir / "out.bin";
    EXPECT_THAT([&] { CipherWith(kOtherKey).EncryptFile(in, out); },
                testing::ThrowsMessage<EFOpenError>(
                    testing::StrEq("Cannot open file \"" + in.string() + "\". No such file or directory")));
    EXPECT_FALSE(fs::exists(out));
}

TEST(EncryptFileErrors, RelativePathsAreReportedInFull) {
    TempDir dir;
    const fs::path old = fs::current_path();
    fs::current_path(dir.path());
    const std::string message = ErrorOf([] { CipherWith(kOtherKey).EncryptFile("./sub/../missing", "out"); });
    fs::current_path(old);
    EXPECT_EQ(message, "Cannot open file \"" + (dir / "missing").string() + "\". No such file or directory");
}

TEST(EncryptFileErrors, DirectoryAsInput) {
    TempDir dir;
    EXPECT_THROW(CipherWith(kOtherKey).EncryptFile(dir.path(), dir / "out"), EFOpenError);
    EXPECT_FALSE(fs::exists(dir / "out"));
}

TEST(EncryptFileErrors, OutputCannotBeCreated) {
    // Tests may run as root, where permission bits do not stop a write; a file as parent does.
    TempDir dir;
    WriteFile(dir / "in", "abc");
    WriteFile(dir / "plain", "");
    const auto out = dir / "plain" / "out.bin";
    EXPECT_THAT([&] { CipherWith(kOtherKey).EncryptFile(dir / "in", out); },
                testing::ThrowsMessage<EFCreateError>(
                    testing::StrEq("Cannot create file \"" + out.string() + "\". Not a directory")));
}

TEST(EncryptFileErrors, OutputOntoInputIsRefused) {
    TempDir dir;
    WriteFile(dir / "in", "precious");
    EXPECT_THROW(CipherWith(kOtherKey).EncryptFile(dir / "in", dir / "." / "in"), EFCreateError);
    EXPECT_EQ(ReadFile(dir / "in"), "precious");
}

// Small files are written in one go; larger ones overlap reading and writing, where a failed
// write must still stop the call with the write's error.
TEST(EncryptFileErrors, FullDiskIsReported) {
    if (!fs::exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
    TempDir dir;
    for (const size_t size : {size_t{3000}, size_t{3} << 20}) {
        WriteFile(dir / "in", Pattern(size));
        EXPECT_EQ(ErrorOf([&] { CipherWith(kOtherKey).EncryptFile(dir / "in", "/dev/full"); }),
                  "Cannot write file \"/dev/full\". No space left on device")
            << size;
    }
}

TEST(EncryptFileErrors, WriteFailingPartWayIsReported) {
    TempDir dir;
    WriteFile(dir / "in", Pattern((4u << 20) + 3));
    const TBlowfishCipher cipher = CipherWith(kOtherKey);
    cipher.EncryptFile(dir / "in", dir / "enc");
    for (const rlim_t limit : {rlim_t{0}, rlim_t{100} << 10, rlim_t{1} << 20, (rlim_t{4} << 20) + 4}) {
        std::string message;
        {
            FileSizeLimit small(limit);
            message = ErrorOf([&] { cipher.EncryptFile(dir / "in", dir / "out"); });
        }
        EXPECT_EQ(message, "Cannot write file \"" + (dir / "out").string() + "\". File too large") << limit;
        // What did get out is the true start of the output.
        const std::string part = ReadFile(dir / "out");
        EXPECT_LE(part.size(), limit);
        EXPECT_TRUE(ReadFile(dir / "enc").compare(0, part.size(), part) == 0) << limit;
    }
}

TEST(EncryptFileErrors, ChainedModeIsRefused) {
    TempDir dir;
    WriteFile(dir / "in", "abc");
    TBlowfishCipher c = CipherWith(kOtherKey);
    c.SetCipherMode(TCipherMode::cmCBC);
    EXPECT_THROW(c.EncryptFile(dir / "in", dir / "out"), ECipherException);
    EXPECT_THROW(c.EncryptBuffer("abc"), ECipherException);
}

TEST(EncryptFileOutput, ReplacesLongerFileAndIsOwnerOnly) {
    TempDir dir;
    WriteFile(dir / "in", "short");
    WriteFile(dir / "out", std::string(1000, 'x'));
    fs::permissions(dir / "out", fs::perms(0644));
    const TBlowfishCipher cipher = CipherWith(kOtherKey);
    cipher.EncryptFile(dir / "in", dir / "out");
    EXPECT_EQ(ReadFile(dir / "out"), cipher.EncryptBuffer("short"));
    EXPECT_EQ(fs::status(dir / "out").permissions(), fs::perms(0600));

    cipher.EncryptFile(dir / "in", dir / "new");
    EXPECT_EQ(fs::status(dir / "new").permissions(), fs::perms(0600));
}

// What someone may put under the names in a shared folder: nothing is written through a link, into
// a FIFO, or read from either; the call ends at once with a message that names the file.
TEST(EncryptFileOutput, LinksAndFifosAreRefused) {
    TempDir dir;
    WriteFile(dir / "in", "secret");
    WriteFile(dir / "victim", "kept");
    ::chmod((dir / "victim").c_str(), 0600);
    fs::create_symlink(dir / "victim", dir / "link");
    fs::create_symlink(dir / "missing", dir / "dangling");
    ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0666), 0);
    const TBlowfishCipher cipher = CipherWith(kOtherKey);
    const struct {
        const char* out;
        const char* why;
    } outputs[] = {{"link", "It is a symbolic link"}, {"dangling", "It is a symbolic link"},
                   {"fifo", "It is not a regular file"}};
    for (const auto& c : outputs) {
        EXPECT_EQ(ErrorOf([&] { cipher.EncryptFile(dir / "in", dir / c.out); }),
                  "Cannot create file \"" + (dir / c.out).string() + "\". " + c.why);
    }
    EXPECT_EQ(ReadFile(dir / "victim"), "kept");
    EXPECT_EQ(fs::status(dir / "victim").permissions(), fs::perms(0600));
    EXPECT_FALSE(fs::exists(dir / "missing"));

    const struct {
        const char* in;
        const char* why;
    } inputs[] = {{"link", "It is a symbolic link"}, {"fifo", "It is not a regular file"}};
    for (const auto& c : inputs) {
        EXPECT_EQ(ErrorOf([&] { cipher.EncryptFile(dir / c.in, dir / "out"); }),
                  "Cannot open file \"" + (dir / c.in).string() + "\". " + c.why);
    }
}

TEST(DecryptErrors, InvalidFilesAreRefusedWithoutOutput) {
    TempDir dir;
    const TBlowfishCipher cipher = CipherWith(kOtherKey);
    const CipherTables t = ExpandKey(kOtherKey);
    auto withCount = [&](uint8_t count) {
        Block b{'a', 'b', 'c', 0, 0, 0, 0, count};
        TransformBlock(t, b.data(), true);
        return cipher.EncryptBuffer("12345678") .substr(0, 8) + std::string(b.begin(), b.end());
    };
    const std::string good = cipher.EncryptBuffer("some batch text");
    const struct {
        const char* name;
        std::string bytes;
    } cases[] = {
        {"empty", ""},
        {"five bytes", good.substr(0, 5)},
        {"truncated mid-block", good.substr(0, 12)},
        {"one byte more", good + "x"},
        {"count 8", withCount(8)},
        {"count 255", withCount(255)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        WriteFile(dir / "in", c.bytes);
        EXPECT_EQ(ErrorOf([&] { cipher.DecryptFile(dir / "in", dir / "out"); }), "Invalid file format");
        EXPECT_FALSE(fs::exists(dir / "out"));
        EXPECT_THROW(cipher.DecryptBuffer(c.bytes), ECipherException);
    }
    // The count 7 is the largest a writer makes.
    EXPECT_EQ(cipher.DecryptBuffer(withCount(7)), "12345678abc" + std::string(4, '\0'));
}

TEST(DecryptErrors, MissingInput) {
    TempDir dir;
    EXPECT_THROW(CipherWith(kOtherKey).DecryptFile(dir / "none", dir / "out"), EFOpenError);
}

TEST(KeyFromHex, ParsesAndRefuses) {
    EXPECT_EQ(KeyFromHex("56657264616c756e6420534d53203031"), kOtherKey);
    EXPECT_EQ(KeyFromHex("56657264616C756E6420534D53203031"), kOtherKey);
    EXPECT_NO_THROW(KeyFromHex(tidoran::build::kCipherKeyHex));
    for (const char* bad : {"", "56657264616c756e6420534d5320303", "56657264616c756e6420534d532030311",
                            "56657264616c756e6420534d5320303g", " 6657264616c756e6420534d53203031"})
        EXPECT_THROW(KeyFromHex(bad), tidoran::Exception) << bad;
}
