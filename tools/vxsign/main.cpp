// vxsign: creates the signing key pair and the ".sig" companions of product ini files.
//
//   vxsign keygen PRIV PUB   new 1024-bit pair: PKCS #1 private key DER (mode 0600), PKCS #1 public
//                            key DER; neither file may exist
//
// Exit codes: 0 done or verified, 1 not verified, 2 usage or file errors.
//   vxsign sign PRIV FILE    writes FILE.sig (RSASSA-PSS, SHA-1, 8-byte salt)
//   vxsign verify FILE [PUB] checks FILE against FILE.sig with PUB or the built-in key
#include "pipeline/crypt_exception.h"
#include "pipeline/crypto.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <iostream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

constexpr int kKeyBytes = 128;
constexpr long kPublicExponent = 65537;
constexpr int kExitOk = 0;
constexpr int kExitNotVerified = 1;
constexpr int kExitFailed = 2;

using Bytes = std::vector<unsigned char>;

// Tells what went wrong; false, for the caller to return.
bool fail(const std::string &text)
{
    std::cerr << "vxsign: " << text << "\n";
    return false;
}

// Only regular files: a directory or a device is a usage error, not something to sign.
bool readAll(const std::string &path, Bytes &data)
{
    const int fd = ::open(path.c_str(), O_RDONLY);
    if (fd < 0)
        return fail("cannot open " + path);
    struct stat status;
    if (::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) {
        ::close(fd);
        return fail(path + " is not a regular file");
    }
    data.assign(size_t(status.st_size), 0);
    size_t done = 0;
    while (done < data.size()) {
        const ssize_t n = ::read(fd, data.data() + done, data.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            ::close(fd);
            return fail("cannot read " + path);
        }
        done += size_t(n);
    }
    ::close(fd);
    return true;
}

bool writeFd(int fd, const Bytes &data, const std::string &path)
{
    size_t done = 0;
    while (done < data.size()) {
        const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return fail("cannot write " + path);
        done += size_t(n);
    }
    return ::fsync(fd) == 0 || fail("cannot write " + path);
}

// A key file is created new: never through a link, never over a file that exists
// (a key that is replaced is lost for good), and private from its first byte.
bool createKeyFile(const std::string &path, const Bytes &data, mode_t mode)
{
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd < 0)
        return fail(errno == EEXIST ? path + " exists already; keygen never replaces a key"
                                    : "cannot create " + path + ": " + std::strerror(errno));
    const bool written =
        (::fchmod(fd, mode) == 0 || fail("cannot set the mode of " + path)) && writeFd(fd, data, path);
    const bool closed = ::close(fd) == 0;
    if (written && closed)
        return true;
    ::unlink(path.c_str());
    return written ? fail("cannot write " + path) : false;
}

// Writes under a new temporary name and renames, so a half-written signature never
// replaces a good one and no file that happens to lie at the temporary name is used.
bool replaceFile(const std::string &path, const Bytes &data, mode_t mode)
{
    std::string tmp = path + ".XXXXXX";
    const int fd = ::mkstemp(&tmp[0]);
    if (fd < 0)
        return fail("cannot create a temporary file beside " + path);
    const bool written =
        (::fchmod(fd, mode) == 0 || fail("cannot set the mode of " + tmp)) && writeFd(fd, data, tmp);
    const bool closed = ::close(fd) == 0;
    if (written && closed && std::rename(tmp.c_str(), path.c_str()) == 0)
        return true;
    ::unlink(tmp.c_str());
    return written ? fail("cannot write " + path) : false;
}

// The key import aborts on no bytes, so an empty key file is refused first.
bool readKey(const std::string &path, Bytes &der)
{
    return readAll(path, der) && (!der.empty() || fail(path + " is empty; it holds no key"));
}

// libtomcrypt wants a pointer even for no bytes.
const unsigned char *bytesOf(const Bytes &data)
{
    static const unsigned char none = 0;
    return data.empty() ? &none : data.data();
}

bool check(int err, const char *what)
{
    return err == CRYPT_OK || fail(std::string(what) + ": " + error_to_string(err));
}

bool exportKey(RsaKey &key, int type, Bytes &out)
{
    out.assign(4096, 0);
    unsigned long length = out.size();
    if (!check(rsa_export(out.data(), &length, type, key.get()), "rsa_export"))
        return false;
    out.resize(length);
    return true;
}

int keygen(const std::string &privPath, const std::string &pubPath)
{
    RsaKey key;
    if (!check(rsa_make_key(nullptr, sprngIndex(), kKeyBytes, kPublicExponent, key.get()), "rsa_make_key"))
        return kExitFailed;
    key.setLoaded();
    Bytes priv;
    Bytes pub;
    if (!exportKey(key, PK_PRIVATE, priv) || !exportKey(key, PK_PUBLIC, pub) ||
        !createKeyFile(privPath, priv, 0600))
        return kExitFailed;
    if (!createKeyFile(pubPath, pub, 0644)) {
        // A private key without its public half is no use; the pair is made again.
        ::unlink(privPath.c_str());
        return kExitFailed;
    }
    return kExitOk;
}

int sign(const std::string &privPath, const std::string &file)
{
    Bytes der;
    if (!readKey(privPath, der))
        return kExitFailed;
    RsaKey key;
    importKey(key, bytesOf(der), der.size());
    if (key.get()->type != PK_PRIVATE) {
        fail(privPath + " holds no private key");
        return kExitFailed;
    }
    Bytes data;
    if (!readAll(file, data))
        return kExitFailed;
    if (data.empty()) {
        fail(file + " is empty; there is nothing to sign");
        return kExitFailed;
    }
    return replaceFile(file + ".sig", signData(key, data.data(), data.size()), 0644) ? kExitOk : kExitFailed;
}

int verify(const std::string &file, const std::string &pubPath)
{
    Bytes der;
    if (pubPath.empty())
        der.assign(builtinPublicKey(), builtinPublicKey() + builtinPublicKeyLength());
    else if (!readKey(pubPath, der))
        return kExitFailed;
    Bytes data;
    Bytes signature;
    if (!readAll(file, data) || !readAll(file + ".sig", signature))
        return kExitFailed;
    RsaKey key;
    importKey(key, bytesOf(der), der.size());
    if (signature.empty()) {
        std::cout << "FAILED (" << file << ".sig is empty)\n";
        return kExitNotVerified;
    }
    try {
        const bool good =
            verifySignature(key, bytesOf(data), data.size(), signature.data(), signature.size());
        std::cout << (good ? "OK" : "FAILED") << "\n";
        return good ? kExitOk : kExitNotVerified;
    } catch (const crypt_exception &e) {
        // A signature that does not even decode is a failed verification, not a usage error.
        std::cout << "FAILED (" << e.what() << ")\n";
        return kExitNotVerified;
    }
}

int usage()
{
    std::cerr << "usage: vxsign keygen PRIV PUB\n"
                 "       vxsign sign PRIV FILE\n"
                 "       vxsign verify FILE [PUB]\n";
    return kExitFailed;
}

} // namespace

int main(int argc, char **argv)
{
    const std::vector<std::string> args(argv + 1, argv + argc);
    try {
        registerCrypto();
        if (args.size() == 3 && args[0] == "keygen")
            return keygen(args[1], args[2]);
        if (args.size() == 3 && args[0] == "sign")
            return sign(args[1], args[2]);
        if ((args.size() == 2 || args.size() == 3) && args[0] == "verify")
            return verify(args[1], args.size() == 3 ? args[2] : std::string());
        return usage();
    } catch (const crypt_exception &e) {
        // Only the crypto wrapper throws.
        fail(e.what());
    }
    return kExitFailed;
}
