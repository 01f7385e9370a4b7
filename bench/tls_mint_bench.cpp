// Minting the leaf certificate of an inspected tunnel: what a connection to a host that the
// process has not seen yet waits for, with the EC CA that vetreld --make-ca makes and with an RSA
// CA of an administrator's own; and the cached leaf that later connections get.
#include <string>

#include <benchmark/benchmark.h>

#include "tls_authority.h"

namespace {

std::unique_ptr<vetrel::TlsAuthority> ec_authority()
{
    std::string error;
    std::optional<vetrel::NewAuthority> made = vetrel::make_authority("Bench CA", error);
    return std::make_unique<vetrel::TlsAuthority>(std::move(made->certificate),
                                                  std::move(made->key));
}

// The EC CA's certificate signed again by an RSA key: only the signing key differs.
std::unique_ptr<vetrel::TlsAuthority> rsa_authority(int bits)
{
    std::string error;
    std::optional<vetrel::NewAuthority> made = vetrel::make_authority("Bench RSA CA", error);
    vetrel::UniquePkey key(EVP_RSA_gen(static_cast<unsigned>(bits)));
    X509_set_pubkey(made->certificate.get(), key.get());
    X509_sign(made->certificate.get(), key.get(), EVP_sha256());
    return std::make_unique<vetrel::TlsAuthority>(std::move(made->certificate), std::move(key));
}

// Each iteration a name the cache does not hold.
void mint_new_names(benchmark::State &state, vetrel::TlsAuthority &authority)
{
    std::string error;
    authority.leaf_for("warm-up.example", error);  // the process's leaf key
    long counter = 0;
    for (auto _ : state) {
        std::string host = "host" + std::to_string(counter++) + ".example.com";
        benchmark::DoNotOptimize(authority.leaf_for(host, error));
    }
    state.SetLabel(error);
}

void BM_MintLeafWithEcCa(benchmark::State &state)
{
    std::unique_ptr<vetrel::TlsAuthority> authority = ec_authority();
    mint_new_names(state, *authority);
}
BENCHMARK(BM_MintLeafWithEcCa)->Unit(benchmark::kMicrosecond);

void BM_MintLeafWithRsaCa(benchmark::State &state)
{
    std::unique_ptr<vetrel::TlsAuthority> authority =
        rsa_authority(static_cast<int>(state.range(0)));
    mint_new_names(state, *authority);
}
BENCHMARK(BM_MintLeafWithRsaCa)->Arg(2048)->Arg(3072)->Unit(benchmark::kMicrosecond);

void BM_CachedLeaf(benchmark::State &state)
{
    std::unique_ptr<vetrel::TlsAuthority> authority = ec_authority();
    std::string error;
    authority->leaf_for("cached.example.com", error);
    for (auto _ : state)
        benchmark::DoNotOptimize(authority->leaf_for("Cached.Example.com", error));
}
BENCHMARK(BM_CachedLeaf)->Unit(benchmark::kMicrosecond);

// The first leaf of a process: its leaf key as well.
void BM_FirstLeafOfAProcess(benchmark::State &state)
{
    for (auto _ : state) {
        state.PauseTiming();
        std::unique_ptr<vetrel::TlsAuthority> authority = ec_authority();
        std::string error;
        state.ResumeTiming();
        benchmark::DoNotOptimize(authority->leaf_for("first.example.com", error));
    }
}
BENCHMARK(BM_FirstLeafOfAProcess)->Unit(benchmark::kMicrosecond);

}  // namespace
