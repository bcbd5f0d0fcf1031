// The grid router's textbook RSA on the project's big numbers beside
// OpenSSL's BN_mod_exp on the same numbers, measured in the same run.
//
// SignVerify: rsaSign of a 1023-bit offer with a 1024-bit station key
// (m^d mod n), then rsaVerify of the signature (s^e mod n == m). The
// OpenSSL twin does the same two powers with BN_mod_exp.
//
// Target: SignVerify within 10 times the time of its OpenSSL twin.
#include <benchmark/benchmark.h>
#include <openssl/bn.h>

#include <memory>
#include <string>
#include <vector>

#include "common/key_generation.h"
#include "common/random_source.h"
#include "server/grid/router/rsa.h"
#include "tql/random.h"

namespace {

struct Fixture {
    security::RsaKey key;
    security::BigNum message;
    Fixture() {
        security::FillSource source(rand_fill);
        security::generateRsaKeyPair(key, 1024, source);
        message.randomize(1023, rand_fill);
    }
};

const Fixture& fixture() {
    static const Fixture f;
    return f;
}

using BnPtr = std::unique_ptr<BIGNUM, decltype(&BN_clear_free)>;

BnPtr toOpenSsl(const security::BigNum& n) {
    std::string bytes;
    n.getBytes(bytes, 0);
    return BnPtr(BN_lebin2bn(reinterpret_cast<const unsigned char*>(bytes.data()),
                             static_cast<int>(bytes.size()), nullptr),
                 &BN_clear_free);
}

void SignVerify(benchmark::State& state) {
    const Fixture& f = fixture();
    const security::RsaKey publicKey{f.key.n, f.key.e, security::BigNum()};
    for (auto _ : state) {
        const security::BigNum s = security::rsaSign(f.message, f.key);
        if (!security::rsaVerify(s, f.message, publicKey)) state.SkipWithError("verify failed");
        benchmark::DoNotOptimize(s);
    }
}
BENCHMARK(SignVerify)->Unit(benchmark::kMicrosecond);

void SignVerifyOpenSsl(benchmark::State& state) {
    const Fixture& f = fixture();
    BnPtr n = toOpenSsl(f.key.n), e = toOpenSsl(f.key.e), d = toOpenSsl(f.key.d),
          m = toOpenSsl(f.message);
    BnPtr s(BN_new(), &BN_clear_free), back(BN_new(), &BN_clear_free);
    std::unique_ptr<BN_CTX, decltype(&BN_CTX_free)> ctx(BN_CTX_new(), &BN_CTX_free);
    for (auto _ : state) {
        BN_mod_exp(s.get(), m.get(), d.get(), n.get(), ctx.get());
        BN_mod_exp(back.get(), s.get(), e.get(), n.get(), ctx.get());
        if (BN_cmp(back.get(), m.get()) != 0) state.SkipWithError("verify failed");
    }
}
BENCHMARK(SignVerifyOpenSsl)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
