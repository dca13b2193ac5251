#pragma once
// The upload cipher: a Blowfish-based 64-bit block transform in ECB mode with a trailing count block.
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/error.h"

namespace tidoran::crypto {

using TKey128 = std::array<uint8_t, 16>;

struct CipherTables {
    uint32_t P[18];
    uint32_t S[4][256];
};

CipherTables ExpandKey(const TKey128& key);
void TransformBlock(const CipherTables& tables, uint8_t block[8], bool encrypt);
// The same transform over `blockCount` consecutive 8-byte blocks in place.
void TransformBlocks(const CipherTables& tables, uint8_t* data, size_t blockCount, bool encrypt);

// 32 hexadecimal digits to the 16 key bytes; throws tidoran::Exception otherwise.
TKey128 KeyFromHex(std::string_view hex);

class EFOpenError : public Exception { public: using Exception::Exception; };
class EFCreateError : public Exception { public: using Exception::Exception; };
class ECipherException : public Exception { public: using Exception::Exception; };
// The output could not be written in full (disk full, I/O error).
class EWriteError : public Exception { public: using Exception::Exception; };

enum class TCipherMode : uint8_t { cmECB = 0, cmCBC = 1 };

class TBlowfishCipher {
public:
    void SetKey(const TKey128& key) { FKey = key; }
    void GetKey(TKey128& key) const { key = FKey; }
    TCipherMode CipherMode() const { return FCipherMode; }
    void SetCipherMode(TCipherMode mode) { FCipherMode = mode; }

    // The output is a new file of mode 0600, made without following a link; an earlier file of this
    // user under its name is replaced, another user's file, a link or a FIFO is refused
    // (EFCreateError). A character device (/dev/null) is written as it is. The input is not read
    // through a link, nor from a FIFO (EFOpenError).
    void EncryptFile(const std::string& inFile, const std::string& outFile) const;
    // Throws ECipherException("Invalid file format") before creating the output when the input
    // is not a positive multiple of 8 bytes or its count byte is above 7.
    void DecryptFile(const std::string& inFile, const std::string& outFile) const;
    // The same layouts in memory.
    std::string EncryptBuffer(std::string_view data) const;
    std::string DecryptBuffer(std::string_view data) const;
    static uint32_t OutBufSizeNeeded(uint32_t inBufSize);

private:
    TKey128 FKey{};
    TCipherMode FCipherMode = TCipherMode::cmECB;
};

}  // namespace tidoran::crypto
