// One CNG key object ciphered from several threads at once, as the send and
// receive paths do on different processors at DISPATCH_LEVEL: every result
// matches OpenSSL, while the threads switch between two keys and another
// thread makes and destroys keys beside them.
#include <atomic>
#include <thread>

#include "cng_fixture.h"

namespace tavro::plat::test {
namespace {

using CngConcurrencyTest = CngTest;

// Nonce, AAD and payload of round i of a thread: each its own.
struct Message {
    Bytes nonce, aad, plain, sealed;  // sealed: OpenSSL's ciphertext then 8-byte tag
};

Message MessageFor(const Bytes &key, int thread, int round)
{
    Message m;
    m.nonce = Bytes(13, static_cast<unsigned char>(thread));
    m.nonce[12] = static_cast<unsigned char>(round);
    m.nonce[11] = static_cast<unsigned char>(round >> 8);
    m.aad = Bytes(22, static_cast<unsigned char>(0x40 + round));
    m.plain.resize(size_t(1 + (thread * 37 + round * 11) % 1500));
    for (size_t i = 0; i < m.plain.size(); i++) {
        m.plain[i] = static_cast<unsigned char>(i * 3 + thread + round);
    }
    m.sealed = OpensslCcmSeal(key, m.nonce, m.aad, m.plain, 8);
    return m;
}

TEST_F(CngConcurrencyTest, ConcurrentCallersOnOneKeyGetRightResults)
{
    constexpr int kThreads = 6;
    constexpr int kRounds = 300;
    BCRYPT_ALG_HANDLE provider = OpenCcm();
    const Bytes secretA(16, 0xA1), secretB(16, 0xB2);
    BCRYPT_KEY_HANDLE keyA = MakeKey(provider, secretA);
    BCRYPT_KEY_HANDLE keyB = MakeKey(provider, secretB);

    // Expected results, made before the threads start.
    std::vector<std::vector<Message>> expectedA(kThreads), expectedB(kThreads);
    for (int t = 0; t < kThreads; t++) {
        for (int r = 0; r < kRounds; r++) {
            expectedA[t].push_back(MessageFor(secretA, t, r));
            expectedB[t].push_back(MessageFor(secretB, t, r));
        }
    }

    std::atomic<int> failures{0};
    std::atomic<bool> done{false};
    auto worker = [&](int t) {
        // Half the callers run at DISPATCH_LEVEL, as the receive DPC does.
        KIRQL old = PASSIVE_LEVEL;
        if (t % 2 == 1) {
            KeRaiseIrql(DISPATCH_LEVEL, &old);
        }
        for (int r = 0; r < kRounds; r++) {
            // Most rounds stay on key A; every third also uses key B.
            for (bool onB : {false, true}) {
                if (onB && r % 3 != 0) {
                    continue;
                }
                const Message &m = (onB ? expectedB : expectedA)[t][r];
                BCRYPT_KEY_HANDLE key = onB ? keyB : keyA;
                Bytes nonce = m.nonce, aad = m.aad, tag(8), data = m.plain;
                BCRYPT_AUTHENTICATED_CIPHER_MODE_INFO info = AuthInfo(nonce, aad, tag);
                ULONG written = 0;
                NTSTATUS status = BCryptEncrypt(key, data.data(), ULONG(data.size()), &info, nullptr, 0, data.data(),
                                                ULONG(data.size()), &written, 0);
                Bytes sealed = data;
                sealed.insert(sealed.end(), tag.begin(), tag.end());
                if (status != STATUS_SUCCESS || sealed != m.sealed) {
                    failures++;
                }
                status = BCryptDecrypt(key, data.data(), ULONG(data.size()), &info, nullptr, 0, data.data(),
                                       ULONG(data.size()), &written, 0);
                if (status != STATUS_SUCCESS || data != m.plain) {
                    failures++;
                }
                // A tampered tag is refused on the same key without harming
                // the callers beside it.
                if (r % 50 == 0) {
                    tag[0] ^= 0x01;
                    Bytes copy(m.sealed.begin(), m.sealed.end() - 8);
                    if (BCryptDecrypt(key, copy.data(), ULONG(copy.size()), &info, nullptr, 0, copy.data(),
                                      ULONG(copy.size()), &written, 0) != STATUS_AUTH_TAG_MISMATCH) {
                        failures++;
                    }
                }
            }
        }
        if (t % 2 == 1) {
            KeLowerIrql(old);
        }
    };
    // Keys made and destroyed beside the callers.
    auto churn = [&] {
        const ULONG length = ObjectLength(provider);
        Bytes memory(length), secret(16, 0x5C);
        while (!done.load()) {
            BCRYPT_KEY_HANDLE key = nullptr;
            if (BCryptGenerateSymmetricKey(provider, &key, memory.data(), length, secret.data(), 16, 0) !=
                    STATUS_SUCCESS ||
                BCryptDestroyKey(key) != STATUS_SUCCESS) {
                failures++;
            }
        }
    };

    std::thread churner(churn);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; t++) {
        threads.emplace_back(worker, t);
    }
    for (std::thread &thread : threads) {
        thread.join();
    }
    done = true;
    churner.join();
    EXPECT_EQ(failures.load(), 0);
}

// A key destroyed while other threads still hold it is gone for them too:
// their next call with the handle is refused as a dead handle.
TEST_F(CngConcurrencyTest, ADestroyedKeyIsRefusedToEveryThreadThatUsedIt)
{
    BCRYPT_ALG_HANDLE provider = OpenCcm();
    BCRYPT_KEY_HANDLE key = MakeKey(provider, Bytes(16, 0x33));
    Bytes nonce(13, 0x01), aad(22, 0x02), tag(8), data(64, 0x03);
    BCRYPT_AUTHENTICATED_CIPHER_MODE_INFO info = AuthInfo(nonce, aad, tag);
    auto call = [&] {
        Bytes copy = data;
        ULONG written = 0;
        return BCryptEncrypt(key, copy.data(), ULONG(copy.size()), &info, nullptr, 0, copy.data(),
                             ULONG(copy.size()), &written, 0);
    };
    NTSTATUS before = STATUS_UNSUCCESSFUL;
    std::thread([&] { before = call(); }).join();
    ASSERT_EQ(before, STATUS_SUCCESS);
    ASSERT_EQ(call(), STATUS_SUCCESS);

    Forget(key);
    ASSERT_EQ(BCryptDestroyKey(key), STATUS_SUCCESS);
    EXPECT_EQ(call(), STATUS_INVALID_HANDLE);
    EXPECT_EQ(TakeRules(), std::vector<std::string>{"cng.invalid-handle"});
}

}  // namespace
}  // namespace tavro::plat::test
