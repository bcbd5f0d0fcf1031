// The station key services beside OpenSSL, measured in the same run.
//
// Exchange: one key agreement's server side with the real kelvun-keynegot
// over the messenger: REQSHAREDKEYGEN for (y, Y), then REQFINALKEYGEN with
// an agent's X for k, on a 1024-bit group as the key pool holds them. The
// benchmark process plays the daemon (sibling 0): it owns the pool, starts
// the program from the build tree, answers its configuration and random
// requests and sends it both requests. Beside it OpenSSL generates a DH key
// on the same group from p and g alone (no q, so its private value is as
// long as the modulus, like ours) and derives the shared secret with the
// same X.
//
// RSA: generateRsaKeyPair(1024) from the kernel's generator beside
// OpenSSL's 1024-bit RSA key generation (EVP, e = 65537). Key generation
// times spread widely from run to run (they depend on where the primes
// lie), so both take many iterations.
//
// Targets: the exchange and the RSA generation each within 10 times the
// time of its OpenSSL twin.
#include <benchmark/benchmark.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/rsa.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "common/bignum.h"
#include "common/key_generation.h"
#include "common/random_source.h"
#include "platform/random.h"
#include "queues/messages.h"
#include "tests/server/keys/keys_harness.h"

namespace {

using keys::test::KeysDaemon;
using keys::test::kKeynegot;
using security::BigNum;

security::FillSource kernelRandom(+[](uint8_t* d, std::size_t n) { platform::randomBytes(d, n); });

[[noreturn]] void fail(const char* what) {
    std::fprintf(stderr, "keys_bench: %s\n", what);
    std::exit(1);
}

// The group, the agent's secret and public value, and kelvun-keynegot.
struct Shared {
    BigNum p, g, x, X;
    KeysDaemon daemon;
    int32_t serial = 1000;

    Shared() {
        security::generateGroupParameters(1024, p, g, kernelRandom);
        x.randomize(1024, kernelRandom);
        X = security::base_power_modulo(g, x, p);
        daemon.environment["KELVUN_KEYNEGOT_IDLE_MS"] = "3600000";
        daemon.start(kKeynegot);
    }

    // Sends the request to kelvun-keynegot and returns its answer (the
    // events kept so far are dropped first).
    std::unique_ptr<queues::event> ask(queues::event& request) {
        request.dest = kKeynegot;
        request.inresponse = ++serial;
        daemon.events.clear();
        daemon.logs.clear();
        daemon.randomRequests.clear();
        daemon.send(request);
        const int32_t s = serial;
        std::unique_ptr<queues::event> answer;
        daemon.runUntil([&] {
            for (auto& e : daemon.events)
                if (e && e->dest == kKeynegot && e->inresponse == s) answer = std::move(e);
            return answer != nullptr;
        });
        if (!answer) fail("kelvun-keynegot did not answer");
        return answer;
    }
};

Shared& shared() {
    static Shared s;
    return s;
}

void BM_KeynegotExchange(benchmark::State& state) {
    Shared& s = shared();
    BigNum Y, k;
    for (auto _ : state) {
        queues::event_of<queues::REQSHAREDKEYGEN> keySet(kKeynegot, 0);
        keySet.payload.modulus = s.p;
        keySet.payload.generator = s.g;
        std::unique_ptr<queues::event> set = s.ask(keySet);
        if (set->type != queues::SHAREDKEYREPLY) fail("no key set");
        const auto& reply = static_cast<const queues::event_of<queues::SHAREDKEYREPLY>&>(*set);
        Y = reply.payload.Y;
        queues::event_of<queues::REQFINALKEYGEN> finalKey(kKeynegot, 0);
        finalKey.payload.modulus = s.p;
        finalKey.payload.y = reply.payload.y;
        finalKey.payload.X = s.X;
        std::unique_ptr<queues::event> key = s.ask(finalKey);
        if (key->type != queues::FINALKEYREPLY) fail("no final key");
        k = static_cast<const queues::event_of<queues::FINALKEYREPLY>&>(*key).payload.k;
    }
    if (k != security::base_power_modulo(Y, s.x, s.p)) fail("the final key is not Y^x");
}
BENCHMARK(BM_KeynegotExchange)->Unit(benchmark::kMicrosecond);

// ---- OpenSSL ----

struct BnFree {
    void operator()(BIGNUM* b) const { BN_free(b); }
};
struct PkeyFree {
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct CtxFree {
    void operator()(EVP_PKEY_CTX* c) const { EVP_PKEY_CTX_free(c); }
};
using Bn = std::unique_ptr<BIGNUM, BnFree>;
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
using Ctx = std::unique_ptr<EVP_PKEY_CTX, CtxFree>;

Bn toOpenSsl(const BigNum& n) {
    BIGNUM* b = nullptr;
    if (BN_dec2bn(&b, n.toString().c_str()) == 0) fail("BN_dec2bn");
    return Bn(b);
}

// A DH key from p and g (and the public value, when given).
Pkey dhKey(const BigNum& p, const BigNum& g, const BigNum* pub) {
    Bn bp = toOpenSsl(p), bg = toOpenSsl(g);
    Bn bpub = pub != nullptr ? toOpenSsl(*pub) : nullptr;
    OSSL_PARAM_BLD* build = OSSL_PARAM_BLD_new();
    OSSL_PARAM_BLD_push_BN(build, OSSL_PKEY_PARAM_FFC_P, bp.get());
    OSSL_PARAM_BLD_push_BN(build, OSSL_PKEY_PARAM_FFC_G, bg.get());
    if (bpub) OSSL_PARAM_BLD_push_BN(build, OSSL_PKEY_PARAM_PUB_KEY, bpub.get());
    OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(build);
    Ctx ctx(EVP_PKEY_CTX_new_from_name(nullptr, "DH", nullptr));
    EVP_PKEY* key = nullptr;
    if (EVP_PKEY_fromdata_init(ctx.get()) <= 0 ||
        EVP_PKEY_fromdata(ctx.get(), &key,
                          pub != nullptr ? EVP_PKEY_PUBLIC_KEY : EVP_PKEY_KEY_PARAMETERS,
                          params) <= 0)
        fail("EVP_PKEY_fromdata");
    OSSL_PARAM_free(params);
    OSSL_PARAM_BLD_free(build);
    return Pkey(key);
}

void BM_OpenSslDhExchange(benchmark::State& state) {
    Shared& s = shared();
    const Pkey domain = dhKey(s.p, s.g, nullptr);
    const Pkey peer = dhKey(s.p, s.g, &s.X);
    std::vector<unsigned char> secret(256);
    int privateBits = 0;
    for (auto _ : state) {
        Ctx generate(EVP_PKEY_CTX_new_from_pkey(nullptr, domain.get(), nullptr));
        EVP_PKEY* raw = nullptr;
        if (EVP_PKEY_keygen_init(generate.get()) <= 0 ||
            EVP_PKEY_generate(generate.get(), &raw) <= 0)
            fail("DH key generation");
        const Pkey key(raw);
        Ctx derive(EVP_PKEY_CTX_new_from_pkey(nullptr, key.get(), nullptr));
        std::size_t length = secret.size();
        if (EVP_PKEY_derive_init(derive.get()) <= 0 ||
            EVP_PKEY_derive_set_peer(derive.get(), peer.get()) <= 0 ||
            EVP_PKEY_derive(derive.get(), secret.data(), &length) <= 0)
            fail("DH derivation");
        benchmark::DoNotOptimize(secret.data());
        if (privateBits == 0) {
            BIGNUM* priv = nullptr;
            EVP_PKEY_get_bn_param(key.get(), OSSL_PKEY_PARAM_PRIV_KEY, &priv);
            privateBits = BN_num_bits(priv);
            BN_clear_free(priv);
        }
    }
    // How long OpenSSL's private value was (ours has 1024 bits).
    state.counters["private_bits"] = privateBits;
}
BENCHMARK(BM_OpenSslDhExchange)->Unit(benchmark::kMicrosecond);

void BM_GenerateRsaKeyPair1024(benchmark::State& state) {
    for (auto _ : state) {
        security::RsaKeyPair pair;
        security::generateRsaKeyPair(pair, 1024, kernelRandom);
        benchmark::DoNotOptimize(pair.d.data());
    }
}
BENCHMARK(BM_GenerateRsaKeyPair1024)->Unit(benchmark::kMillisecond)->MinTime(3);

void BM_OpenSslRsa1024(benchmark::State& state) {
    for (auto _ : state) {
        Ctx ctx(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
        EVP_PKEY* raw = nullptr;
        if (EVP_PKEY_keygen_init(ctx.get()) <= 0 ||
            EVP_PKEY_CTX_set_rsa_keygen_bits(ctx.get(), 1024) <= 0 ||
            EVP_PKEY_generate(ctx.get(), &raw) <= 0)
            fail("RSA key generation");
        const Pkey key(raw);
        benchmark::DoNotOptimize(raw);
    }
}
BENCHMARK(BM_OpenSslRsa1024)->Unit(benchmark::kMillisecond)->MinTime(3);

}  // namespace

BENCHMARK_MAIN();
