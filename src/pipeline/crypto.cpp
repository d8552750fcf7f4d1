/*
 * Signs and verifies data with RSASSA-PSS over a SHA-1 digest and an 8-byte salt, using
 * libtomcrypt. registerCrypto() must run first: it registers the hash, the PRNG and the math
 * backend, and it caches the table indexes that signing and verification pass to libtomcrypt.
 * Library errors are rethrown as crypt_exception, and RsaKey frees a key only after importKey has
 * marked it loaded.
 */
#include "pipeline/crypto.h"

#include "pipeline/crypt_exception.h"

#include <string>

namespace {
constexpr unsigned long kSha1Length = 20;
constexpr unsigned long kSaltLength = 8;

// Written once by registerCrypto() before any check runs, read-only afterwards.
int s_sha1Index = -1;
int s_sprngIndex = -1;

// Room for the signature of any key up to 4096 bits.
constexpr unsigned long kMaxSignatureLength = 512;

[[noreturn]] void throwError(const char *operation, int err)
{
    // Joins the operation name with libtomcrypt's text for the error code.
    throw crypt_exception(std::string(operation) + ": " + error_to_string(err));
}

void sha1Digest(const unsigned char *data, unsigned long length, unsigned char *digest)
{
    hash_state state;
    sha1_init(&state);
    sha1_process(&state, data, length);
    sha1_done(&state, digest);
}
} // namespace

RsaKey::~RsaKey()
{
    if (m_loaded)
        rsa_free(&m_key);
}

void registerCrypto()
{
    const int prng = register_prng(&sprng_desc);
    ltc_mp = ltm_desc;
    const int hash = register_hash(&sha1_desc);
    // Only -1 from a register call counts as failure; the indexes are then looked up by name.
    if (prng == -1 || hash == -1)
        throw crypt_exception("Error registering sha1");
    s_sha1Index = find_hash("sha1");
    s_sprngIndex = find_prng("sprng");
}

int sha1HashIndex()
{
    return s_sha1Index;
}

int sprngIndex()
{
    return s_sprngIndex;
}

void importKey(RsaKey &key, const unsigned char *der, unsigned long length)
{
    const int err = rsa_import(der, length, key.get());
    if (err != CRYPT_OK)
        throwError("rsa_import", err);
    key.setLoaded();
}

std::vector<unsigned char> signData(RsaKey &key, const unsigned char *data, unsigned long length)
{
    // Signing needs the private exponent, so a public-only key is refused before any hashing.
    if (key.get()->type != PK_PRIVATE)
        throw crypt_exception("the key is not a private key");
    unsigned char digest[kSha1Length];
    sha1Digest(data, length, digest);
    std::vector<unsigned char> signature(kMaxSignatureLength);
    // In and out: the buffer capacity goes in, the signature length comes back; a 1024-bit key
    // gives 128 bytes, and the vector is shrunk to that.
    unsigned long signatureLength = signature.size();
    const int err = rsa_sign_hash_ex(digest, kSha1Length, signature.data(), &signatureLength, LTC_PKCS_1_PSS,
                                     nullptr, s_sprngIndex, s_sha1Index, kSaltLength, key.get());
    if (err != CRYPT_OK)
        throwError("rsa_sign_hash", err);
    signature.resize(signatureLength);
    return signature;
}

bool verifySignature(RsaKey &key, const unsigned char *data, unsigned long length,
                     const unsigned char *signature, unsigned long signatureLength)
{
    unsigned char digest[kSha1Length];
    sha1Digest(data, length, digest);

    int stat = 0;
    const int err = rsa_verify_hash_ex(signature, signatureLength, digest, kSha1Length, LTC_PKCS_1_PSS,
                                       s_sha1Index, kSaltLength, &stat, key.get());
    // err covers only signatures that cannot be decoded; a well-formed signature that does not
    // match sets stat to 0 and returns false without throwing.
    if (err != CRYPT_OK)
        throwError("rsa_verify_hash", err);
    return stat == 1;
}
