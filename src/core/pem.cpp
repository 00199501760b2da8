/*
 * Converts between PEM text and PemBlock values through OpenSSL memory BIOs. Decoding reads block
 * after block and tells the end of the input from a damaged block by the error queue.
 */
#include "core/pem.hpp"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>

#include <memory>

#include "core/openssl_error.hpp"

namespace pernu {

std::string encodePem(const PemBlock& block) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
  PEM_write_bio(bio.get(), block.type.c_str(), block.headers.c_str(),
                reinterpret_cast<const unsigned char*>(block.bytes.data()), long(block.bytes.size()));
  char* data = nullptr;
  // data points into the BIO's own buffer, so the bytes are copied before bio is freed.
  long n = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, size_t(n));
}

Result<std::vector<PemBlock>> decodePem(std::string_view text) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(text.data(), int(text.size())), BIO_free);
  std::vector<PemBlock> blocks;
  for (;;) {
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* data = nullptr;
    long len = 0;
    ERR_clear_error();
    if (PEM_read_bio(bio.get(), &name, &header, &data, &len) != 1) {
      unsigned long err = ERR_peek_last_error();
      // Finding no further BEGIN line is the normal end, so text without any block gives an empty
      // vector, not an error.
      if (ERR_GET_LIB(err) == ERR_LIB_PEM && ERR_GET_REASON(err) == PEM_R_NO_START_LINE) break;
      return openSSLError("reading PEM data");
    }
    blocks.push_back({name, header, std::string(reinterpret_cast<char*>(data), size_t(len))});
    OPENSSL_free(name);
    OPENSSL_free(header);
    OPENSSL_free(data);
  }
  // The failure that ended the loop is still queued and could be blamed on this thread's next
  // OpenSSL call.
  ERR_clear_error();
  return blocks;
}

}  // namespace pernu
