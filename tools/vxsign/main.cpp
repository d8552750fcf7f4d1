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

using Bytes = std::vector<unsigned char>;

struct Failure
{
    std::string text;
};

// Only regular files: a directory or a device is a usage error, not something to sign.
Bytes readAll(const std::string &path)
{
    const int fd = ::open(path.c_str(), O_RDONLY);
    if (fd < 0)
        throw Failure{"cannot open " + path};
    struct stat status;
    if (::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) {
        ::close(fd);
        throw Failure{path + " is not a regular file"};
    }
    Bytes data(size_t(status.st_size));
    size_t done = 0;
    while (done < data.size()) {
        const ssize_t n = ::read(fd, data.data() + done, data.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            ::close(fd);
            throw Failure{"cannot read " + path};
        }
        done += size_t(n);
    }
    ::close(fd);
    return data;
}

void writeFd(int fd, const Bytes &data, const std::string &path)
{
    size_t done = 0;
    while (done < data.size()) {
        const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            throw Failure{"cannot write " + path};
        done += size_t(n);
    }
    if (::fsync(fd) != 0)
        throw Failure{"cannot write " + path};
}

// A key file is created new: never through a link, never over a file that exists
// (a key that is replaced is lost for good), and private from its first byte.
void createKeyFile(const std::string &path, const Bytes &data, mode_t mode)
{
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd < 0)
        throw Failure{errno == EEXIST ? path + " exists already; keygen never replaces a key"
                                      : "cannot create " + path + ": " + std::strerror(errno)};
    try {
        if (::fchmod(fd, mode) != 0)
            throw Failure{"cannot set the mode of " + path};
        writeFd(fd, data, path);
    } catch (const Failure &) {
        ::close(fd);
        ::unlink(path.c_str());
        throw;
    }
    if (::close(fd) != 0) {
        ::unlink(path.c_str());
        throw Failure{"cannot write " + path};
    }
}

// Writes under a new temporary name and renames, so a half-written signature never
// replaces a good one and no file that happens to lie at the temporary name is used.
void replaceFile(const std::string &path, const Bytes &data, mode_t mode)
{
    std::string tmp = path + ".XXXXXX";
    const int fd = ::mkstemp(&tmp[0]);
    if (fd < 0)
        throw Failure{"cannot create a temporary file beside " + path};
    try {
        if (::fchmod(fd, mode) != 0)
            throw Failure{"cannot set the mode of " + tmp};
        writeFd(fd, data, tmp);
        if (::close(fd) != 0 || std::rename(tmp.c_str(), path.c_str()) != 0)
            throw Failure{"cannot write " + path};
    } catch (const Failure &) {
        ::close(fd);
        ::unlink(tmp.c_str());
        throw;
    }
}

// The key import aborts on no bytes, so an empty key file is refused first.
Bytes readKey(const std::string &path)
{
    Bytes der = readAll(path);
    if (der.empty())
        throw Failure{path + " is empty; it holds no key"};
    return der;
}

// libtomcrypt wants a pointer even for no bytes.
const unsigned char *bytesOf(const Bytes &data)
{
    static const unsigned char none = 0;
    return data.empty() ? &none : data.data();
}

void check(int err, const char *what)
{
    if (err != CRYPT_OK)
        throw Failure{std::string(what) + ": " + error_to_string(err)};
}

Bytes exportKey(RsaKey &key, int type)
{
    Bytes out(4096);
    unsigned long length = out.size();
    check(rsa_export(out.data(), &length, type, key.get()), "rsa_export");
    out.resize(length);
    return out;
}

int keygen(const std::string &privPath, const std::string &pubPath)
{
    RsaKey key;
    check(rsa_make_key(nullptr, sprngIndex(), kKeyBytes, kPublicExponent, key.get()), "rsa_make_key");
    key.setLoaded();
    const Bytes priv = exportKey(key, PK_PRIVATE);
    const Bytes pub = exportKey(key, PK_PUBLIC);
    createKeyFile(privPath, priv, 0600);
    try {
        createKeyFile(pubPath, pub, 0644);
    } catch (const Failure &) {
        // A private key without its public half is no use; the pair is made again.
        ::unlink(privPath.c_str());
        throw;
    }
    return 0;
}

int sign(const std::string &privPath, const std::string &file)
{
    const Bytes der = readKey(privPath);
    RsaKey key;
    importPublicKey(key, bytesOf(der), der.size());
    if (key.get()->type != PK_PRIVATE)
        throw Failure{privPath + " holds no private key"};

    const Bytes data = readAll(file);
    if (data.empty())
        throw Failure{file + " is empty; there is nothing to sign"};
    replaceFile(file + ".sig", signData(key, data.data(), data.size()), 0644);
    return 0;
}

int verify(const std::string &file, const std::string &pubPath)
{
    Bytes der;
    if (pubPath.empty())
        der.assign(builtinPublicKey(), builtinPublicKey() + builtinPublicKeyLength());
    else
        der = readKey(pubPath);
    const Bytes data = readAll(file);
    const Bytes signature = readAll(file + ".sig");
    RsaKey key;
    importPublicKey(key, bytesOf(der), der.size());
    if (signature.empty()) {
        std::cout << "FAILED (" << file << ".sig is empty)\n";
        return 1;
    }
    try {
        const bool good =
            verifySignature(key, bytesOf(data), data.size(), signature.data(), signature.size());
        std::cout << (good ? "OK" : "FAILED") << "\n";
        return good ? 0 : 1;
    } catch (const crypt_exception &e) {
        // A signature that does not even decode is a failed verification, not a usage error.
        std::cout << "FAILED (" << e.what() << ")\n";
        return 1;
    }
}

int usage()
{
    std::cerr << "usage: vxsign keygen PRIV PUB\n"
                 "       vxsign sign PRIV FILE\n"
                 "       vxsign verify FILE [PUB]\n";
    return 2;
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
    } catch (const Failure &f) {
        std::cerr << "vxsign: " << f.text << "\n";
    } catch (const crypt_exception &e) {
        std::cerr << "vxsign: " << e.what() << "\n";
    }
    return 2;
}
