#include "common/primes.h"

#include <string.h>
#include <sys/random.h>

#include <algorithm>
#include <cerrno>

#include "common/errors.h"
#include "common/random_source.h"

namespace {

constexpr std::array<uint32_t, 1029> makeSmallPrimeTable() {
    constexpr uint32_t kLimit = 8192;
    std::array<bool, kLimit> composite{};
    std::array<uint32_t, 1029> table{};
    std::size_t count = 0;
    for (uint32_t i = 2; i < kLimit; ++i) {
        if (composite[i]) continue;
        table[count++] = i;
        for (uint32_t j = i * i; j < kLimit; j += i) composite[j] = true;
    }
    table[count] = 0;
    return table;
}

constexpr std::size_t kSmallPrimes = 1028;

}  // namespace

constexpr std::array<uint32_t, 1029> smallPrimeTable = makeSmallPrimeTable();
static_assert(smallPrimeTable[kSmallPrimes - 1] == 8191 && smallPrimeTable[kSmallPrimes] == 0);

int bn_sieve(const bn_t* n) {
    if (n->used <= 1 && (n->used == 0 || n->digits[0] <= 8191)) {
        uint32_t value = n->used == 0 ? 0 : n->digits[0];
        for (std::size_t i = 0; i < kSmallPrimes; ++i) {
            uint32_t p = smallPrimeTable[i];
            if (p >= value) return 1;
            if (value % p == 0) return 0;
        }
        return 1;
    }
    for (std::size_t i = 0; i < kSmallPrimes; ++i) {
        if (bn_mod_small(n->digits, n->used, smallPrimeTable[i]) == 0) return 0;
    }
    return 1;
}

int bn_prime_rounds(uint64_t words) {
    if (words >= 32) return 4;
    if (words >= 16) return 7;
    if (words >= 4) return 14;
    return 20;
}

std::size_t bn_witness_bytes(uint64_t words) {
    return static_cast<std::size_t>(std::min<uint64_t>(words / 8 + 1, 9));
}

namespace {

// Frees the records of one Miller-Rabin round however it ends.
struct Owned {
    bn_t* p = nullptr;
    ~Owned() { bn_free(p); }
};

}  // namespace

int bn_miller_rabin(const bn_t* n, const bn_t* a) {
    if (bn_eq_small(n, 2) != 0) return 1;
    if (bn_le_small(n, 1) != 0 || (n->digits[0] & 1) == 0) return 0;
    Owned two{bn_new_small(2)};
    Owned m{bn_dup(n)};
    if (two.p == nullptr || m.p == nullptr) return 0;
    bn_sub_small(m.p, 1);
    Owned d;
    uint64_t s = bn_split_twos(m.p, &d.p);
    if (d.p == nullptr) return 0;
    Owned x{bn_mod_exp_new(a, d.p, n)};
    if (x.p == nullptr) return 0;
    if (bn_eq_small(x.p, 1) != 0 || bn_eq(x.p, m.p) != 0) return 1;
    for (uint64_t i = 1; i < s; ++i) {
        Owned squared{bn_mod_exp_new(x.p, two.p, n)};
        if (squared.p == nullptr) return 0;
        std::swap(x.p, squared.p);
        if (bn_eq_small(x.p, 1) != 0) return 0;
        if (bn_eq(x.p, m.p) != 0) return 1;
    }
    return 0;
}

int bn_rand_range(const bn_t* lower, const bn_t* upper, bn_t* tmp1, bn_t* tmp2, bn_t* out,
                  security::RandomSource& source) {
    if (int rc = bn_fill_random(4 * upper->used, out, source); rc != 0) return rc;
    if (int rc = bn_copy(tmp1, upper); rc != 0) return rc;
    bn_sub(tmp1, lower);
    if (int rc = bn_mod(out, tmp1, tmp2); rc != 0) return rc;
    return bn_add(out, lower);
}

namespace {

// The residues of a candidate modulo every table prime, kept up to date as
// the candidate moves by the step, so that the sieve of a large candidate
// costs one addition per prime instead of a division of the whole number.
// Together they pin the candidate down (a secret prime of a key pair), so
// they are wiped when the search ends.
class SieveResidues {
  public:
    explicit SieveResidues(const bn_t* step) {
        for (std::size_t i = 0; i < kSmallPrimes; ++i) {
            step_[i] = bn_mod_small(step->digits, step->used, smallPrimeTable[i]);
        }
    }
    ~SieveResidues() {
        explicit_bzero(step_, sizeof step_);
        explicit_bzero(residue_, sizeof residue_);
    }
    SieveResidues(const SieveResidues&) = delete;
    SieveResidues& operator=(const SieveResidues&) = delete;
    void start(const bn_t* x) {
        for (std::size_t i = 0; i < kSmallPrimes; ++i) {
            residue_[i] = bn_mod_small(x->digits, x->used, smallPrimeTable[i]);
        }
    }
    void advance() {
        for (std::size_t i = 0; i < kSmallPrimes; ++i) {
            uint32_t r = residue_[i] + step_[i];
            residue_[i] = r >= smallPrimeTable[i] ? r - smallPrimeTable[i] : r;
        }
    }
    // bn_sieve of the candidate the residues belong to.
    int sieve(const bn_t* x) const {
        if (x->used <= 1 && (x->used == 0 || x->digits[0] <= 8191)) return bn_sieve(x);
        for (std::size_t i = 0; i < kSmallPrimes; ++i) {
            if (residue_[i] == 0) return 0;
        }
        return 1;
    }

  private:
    uint32_t step_[kSmallPrimes];
    uint32_t residue_[kSmallPrimes];
};

// x = x - r + 1 for r <= x; -1 when the + 1 needs a word x has no room for.
int subtractThenIncrement(bn_t* x, const bn_t* r) {
    bn_sub(x, r);
    bool grows =
        std::all_of(x->digits, x->digits + x->used, [](uint32_t w) { return w == 0xFFFFFFFFu; });
    if (grows && x->used == x->alloc) return -1;
    bn_add_word_words(x->digits, x->used + (grows ? 1 : 0), 1);
    if (grows) ++x->used;
    return 0;
}

// A Miller-Rabin witness of `bytes` bytes (at most 9) from the kernel's
// generator, drawn again while it is 0 or not below x.
void drawWitness(bn_t* w, std::size_t bytes, const bn_t* x) {
    uint8_t buffer[12];  // witnesses are public: nothing to wipe
    do {
        std::fill(buffer, buffer + sizeof buffer, uint8_t{0});
        // Up to 256 bytes come whole from one call once the pool is initialised.
        ssize_t got;
        do got = ::getrandom(buffer, bytes, 0);
        while (got < 0 && errno == EINTR);
        if (got != ssize_t(bytes)) error::throwErrno("getrandom");
        std::fill(w->digits, w->digits + w->alloc, 0u);
        for (std::size_t i = 0; i < bytes; ++i)
            w->digits[i / 4] |= uint32_t{buffer[i]} << (8 * (i % 4));
        w->used = (bytes + 3) / 4;
        bn_normalise(w);
    } while (w->used == 0 || bn_lt(w, x) == 0);
}

}  // namespace

int bn_find_prime(const bn_t* lower, const bn_t* upper, const bn_t* step, bn_t* tmp1, bn_t* tmp2,
                  bn_t* out, security::RandomSource& source) {
    if (step->used == 0) return -2;
    SieveResidues residues(step);
    uint32_t witnessWords[3];
    bn_t witness{witnessWords, 0, 3};
    bn_t* x = out;
    for (;;) {
        // A fresh start: a random odd number, moved down to k·step + 1.
        if (int rc = bn_rand_range(lower, upper, tmp1, tmp2, x, source); rc != 0) return rc;
        if (x->used == 0) x->used = 1;
        x->digits[0] |= 1;
        if (int rc = bn_copy(tmp1, x); rc != 0) return rc;
        if (int rc = bn_mod(tmp1, step, tmp2); rc != 0) return rc;
        if (int rc = subtractThenIncrement(x, tmp1); rc != 0) return rc;
        if (bn_lt(x, lower) != 0) continue;
        residues.start(x);
        for (;;) {
            if (bn_lt(upper, x) != 0) break;
            // 1 is no prime, and no witness lies below it.
            bool candidate = bn_gt_small(x, 1) != 0 && residues.sieve(x) != 0;
            int rounds = bn_prime_rounds(x->used);
            std::size_t bytes = bn_witness_bytes(x->used);
            for (int r = 0; candidate && r < rounds; ++r) {
                drawWitness(&witness, bytes, x);
                candidate = bn_miller_rabin(x, &witness) != 0;
            }
            if (candidate) return 0;
            if (int rc = bn_add(x, step); rc != 0) return rc;
            residues.advance();
        }
    }
}

namespace {

int setSmall(bn_t* a, uint32_t value) {
    if (a->alloc == 0) return -1;
    std::fill(a->digits, a->digits + a->used, 0u);
    a->digits[0] = value;
    a->used = value != 0 ? 1 : 0;
    return 0;
}

}  // namespace

int bn_gen_group(uint32_t bits, bn_t* t0, bn_t* t1, bn_t* t2, bn_t* t3, bn_t* t4, bn_t* t5, bn_t* N,
                 bn_t* G, security::RandomSource& source) {
    uint64_t half = bits / 2;
    // Q, a probable prime in [2^(bits/2), 2^(bits/2+1)], odd.
    bn_t* Q = t5;
    if (int rc = bn_set_pow2(t0, half); rc != 0) return rc;
    if (int rc = bn_set_pow2(t1, half + 1); rc != 0) return rc;
    if (int rc = setSmall(t2, 2); rc != 0) return rc;
    if (int rc = bn_find_prime(t0, t1, t2, t3, t4, Q, source); rc != 0) return rc;
    // P, a probable prime in [2^(bits-1), 2^bits] with P = 1 mod 2Q.
    if (int rc = bn_set_pow2(t0, uint64_t{bits} - 1); rc != 0) return rc;
    if (int rc = bn_set_pow2(t1, bits); rc != 0) return rc;
    if (int rc = bn_copy(t2, Q); rc != 0) return rc;
    if (t2->alloc < t2->used + 1) return -1;
    bn_mul_word(t2->digits, t2->used, 2);
    ++t2->used;
    bn_normalise(t2);
    if (int rc = bn_find_prime(t0, t1, t2, t3, t4, N, source); rc != 0) return rc;
    // (P - 1) / Q is the quotient of P / Q, since P = 1 mod Q.
    if (int rc = bn_divmod(N, Q, t3, t4, t0); rc != 0) return rc;
    if (int rc = setSmall(t1, 2); rc != 0) return rc;
    return bn_mod_exp(t1, t0, N, t2, t3, G);
}
