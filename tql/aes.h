// AES (FIPS-197) for the system's two kinds of enciphered traffic:
//  - agent connections: a crypto::AESCipher built from the master key's
//    hexadecimal text enciphers single 16-byte blocks for the crypto streams;
//  - grid endpoint security: whole payloads enciphered in CBC mode from a
//    zero chaining block with a SharedSecret (aesEncrypt / aesDecrypt).
//
// Both rest on one engine of key schedules and chaining states. The engine
// functions report bad arguments by result codes:
//    1 success            -1 bad direction        -2 bad key length or key text
//   -3 no key schedule    -4 bad mode             -5 wrong state or schedule
//   -7 bad chaining text
// Key schedules and chaining states clear themselves when destroyed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/bignum.h"

constexpr int AES_DIR_ENCRYPT = 0;
constexpr int AES_DIR_DECRYPT = 1;
constexpr int AES_MODE_ECB = 1;
constexpr int AES_MODE_CBC = 2;

// One direction's expanded key. For decryption the round keys are those of
// FIPS-197's equivalent inverse cipher.
struct AesKeySchedule {
    int direction = 0;
    int keyBits = 0;
    char keyText[65] = {};  // hexadecimal key text, zero-terminated
    int rounds = 0;
    uint32_t roundKeys[60] = {};
    // The round keys in byte order, as the processor's AES instructions
    // take them; set where the processor has them.
    bool native = false;
    alignas(16) uint8_t nativeKeys[15][16] = {};

    AesKeySchedule() = default;
    AesKeySchedule(const AesKeySchedule&) = delete;
    AesKeySchedule& operator=(const AesKeySchedule&) = delete;
    ~AesKeySchedule();
};

struct AesChainState {
    int mode = 0;
    uint8_t chain[16] = {};  // the CBC chaining block

    AesChainState() = default;
    AesChainState(const AesChainState&) = delete;
    AesChainState& operator=(const AesChainState&) = delete;
    ~AesChainState();
};

// Stores direction and key length; with a text, copies at most keyBits/4
// characters of it into the schedule's keyText. The key is read from
// keyText, two hexadecimal digits per byte, high digit first.
int aesSetupKey(AesKeySchedule* schedule, int direction, int keyBits, const char* keyText);
// ECB (1) or CBC (2); the chaining block from 32 hexadecimal digits, or zero
// without a text.
int aesSetupChain(AesChainState* state, int mode, const char* chainText);
// Enciphers bitLength / 128 whole blocks (a remainder is ignored); output
// may equal input. In CBC mode the chaining block carries over to the next
// call. Returns 128 x blocks, 0 without input or for bitLength <= 0.
int64_t aesEncryptBlocks(AesChainState* state, const AesKeySchedule* schedule, const uint8_t* input,
                         int64_t bitLength, uint8_t* output);
int64_t aesDecryptBlocks(AesChainState* state, const AesKeySchedule* schedule, const uint8_t* input,
                         int64_t bitLength, uint8_t* output);

namespace crypto {

class BlockCipher {
  public:
    virtual ~BlockCipher() = default;
    virtual size_t keySize() const = 0;
    virtual size_t blockSize() const = 0;
    virtual void setKey(std::string_view keyText) = 0;
    // One block; output and input may be the same buffer.
    virtual void encryptBlock(uint8_t* output, const uint8_t* input) = 0;
    virtual void decryptBlock(uint8_t* output, const uint8_t* input) = 0;
    // Whole blocks in a row, as that many calls of the one-block forms
    // would; a cipher that can do them at once does.
    virtual void encryptBlocks(uint8_t* output, const uint8_t* input, size_t blocks);
    virtual void decryptBlocks(uint8_t* output, const uint8_t* input, size_t blocks);
};

// AES-128 over one key for both directions, each with its own chaining
// state. Mode 0 is ECB (what agent connections use), mode 1 CBC, where the
// chaining block carries over from block to block for the cipher's life.
class AESCipher : public BlockCipher {
  public:
    static constexpr int MODE_ECB = 0;
    static constexpr int MODE_CBC = 1;

    // keyText: up to 32 hexadecimal digits, read as a 128-bit key with zero
    // digits in front of a shorter text. A longer text ends the process
    // ("Too long key used for AESCipher"); a character that is not a
    // hexadecimal digit raises error::EFatal.
    AESCipher(std::string_view keyText, int mode);
    ~AESCipher() override = default;
    AESCipher(const AESCipher&) = delete;
    AESCipher& operator=(const AESCipher&) = delete;

    size_t keySize() const override { return 16; }
    size_t blockSize() const override { return 16; }
    // A cipher keeps its key for its whole life: ends the process.
    void setKey(std::string_view keyText) override;
    void encryptBlock(uint8_t* output, const uint8_t* input) override;
    void decryptBlock(uint8_t* output, const uint8_t* input) override;
    void encryptBlocks(uint8_t* output, const uint8_t* input, size_t blocks) override;
    void decryptBlocks(uint8_t* output, const uint8_t* input, size_t blocks) override;

  private:
    AesKeySchedule encryptKey_;
    AesChainState encryptChain_;
    AesKeySchedule decryptKey_;
    AesChainState decryptChain_;
};

}  // namespace crypto

// The key of grid endpoint security: sizeCode 0, 1, 2 for 128, 192, 256 bits.
struct SharedSecret {
    uint32_t sizeCode = 0;
    security::BigNum key;
};

// 128, 192 or 256; any other code ends the process.
int aesKeyBits(const SharedSecret& secret);
// A schedule for the direction from the secret's number, least significant
// byte first, zero-padded to the key length.
void makeRawAesKey(AesKeySchedule* schedule, int direction, const SharedSecret& secret);
// The unit a payload must be padded to: the key length in bytes, and 48 for
// a 192-bit secret, whose 24 bytes are not a whole number of AES blocks.
size_t aesPadUnit(const SharedSecret& secret);
// How many bytes bring the text up to a multiple of aesPadUnit (0 when it
// already is one).
size_t aesPadLength(std::string_view text, const SharedSecret& secret);

// CBC from a zero chaining block over a padded payload. A length that is not
// a multiple of aesPadUnit ends the process: we pad our own payloads.
std::vector<uint8_t> aesEncrypt(const std::vector<uint8_t>& bytes, const SharedSecret& secret);
std::string aesEncryptString(std::string_view text, const SharedSecret& secret);
// The inverse. The payload comes from a peer, so a length that is not a
// multiple of aesPadUnit raises error::EParseError ("AES block decryption
// called with non-padded buffer") instead of ending the process.
std::vector<uint8_t> aesDecrypt(const std::vector<uint8_t>& bytes, const SharedSecret& secret);
std::string aesDecryptString(std::string_view text, const SharedSecret& secret);
