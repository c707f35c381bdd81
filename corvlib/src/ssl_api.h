// The OpenSSL entry points the TLS family uses, bound at run time.
//
// The runtime library does not link libssl or libcrypto: HTSSL_load opens
// them with dlopen and fills this table, so a machine without them runs
// without TLS. The OpenSSL headers are included for types and constants
// only; every call goes through the table (the library is linked with
// --no-undefined, so a direct call would not build). Macros of the headers
// that expand to calls (SSL_CTX_set_min_proto_version and its kind) are
// written out as the ctrl calls they stand for.
#pragma once
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/provider.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <stddef.h>

struct HTSocket;

// X(library, name): library 0 is libssl, 1 is libcrypto.
#define HTSSL_ENTRY_POINTS(X)                  \
  X(0, OPENSSL_init_ssl)                       \
  X(0, TLS_server_method)                      \
  X(0, TLS_client_method)                      \
  X(0, SSL_CTX_new)                            \
  X(0, SSL_CTX_free)                           \
  X(0, SSL_CTX_ctrl)                           \
  X(0, SSL_CTX_set_options)                    \
  X(0, SSL_CTX_clear_options)                  \
  X(0, SSL_CTX_set_cipher_list)                \
  X(0, SSL_CTX_set_ciphersuites)               \
  X(0, SSL_CTX_use_certificate_chain_file)     \
  X(0, SSL_CTX_use_PrivateKey_file)            \
  X(0, SSL_CTX_check_private_key)              \
  X(0, SSL_CTX_set_default_passwd_cb)          \
  X(0, SSL_CTX_set_default_passwd_cb_userdata) \
  X(0, SSL_CTX_set_verify)                     \
  X(0, SSL_CTX_set_default_verify_paths)       \
  X(0, SSL_CTX_set_timeout)                    \
  X(0, SSL_CTX_set_session_id_context)         \
  X(0, SSL_CTX_set_security_level)             \
  X(0, SSL_new)                                \
  X(0, SSL_free)                               \
  X(0, SSL_set_bio)                            \
  X(0, SSL_accept)                             \
  X(0, SSL_connect)                            \
  X(0, SSL_read)                               \
  X(0, SSL_write)                              \
  X(0, SSL_pending)                            \
  X(0, SSL_shutdown)                           \
  X(0, SSL_get_shutdown)                       \
  X(0, SSL_get_error)                          \
  X(0, SSL_ctrl)                               \
  X(0, SSL_set1_host)                          \
  X(0, SSL_get_verify_result)                  \
  X(0, SSL_get_version)                        \
  X(0, SSL_get_current_cipher)                 \
  X(0, SSL_CIPHER_get_name)                    \
  X(0, OPENSSL_cipher_name)                    \
  X(0, SSL_CIPHER_standard_name)               \
  X(0, SSL_get_session)                        \
  X(0, SSL_SESSION_get_id)                     \
  X(1, OpenSSL_version_num)                    \
  X(1, ERR_get_error)                          \
  X(1, ERR_clear_error)                        \
  X(1, ERR_error_string_n)                     \
  X(1, OSSL_PROVIDER_load)                     \
  X(1, EVP_default_properties_enable_fips)     \
  X(1, X509_verify_cert_error_string)          \
  X(1, OPENSSL_cleanse)                        \
  X(1, BIO_get_new_index)                      \
  X(1, BIO_meth_new)                           \
  X(1, BIO_meth_set_write)                     \
  X(1, BIO_meth_set_read)                      \
  X(1, BIO_meth_set_ctrl)                      \
  X(1, BIO_new)                                \
  X(1, BIO_set_data)                           \
  X(1, BIO_get_data)                           \
  X(1, BIO_set_init)                           \
  X(1, BIO_set_flags)                          \
  X(1, BIO_clear_flags)

struct HTSslApi {
#define HTSSL_FIELD(lib, name) decltype(&::name) name;
  HTSSL_ENTRY_POINTS(HTSSL_FIELD)
#undef HTSSL_FIELD
};

// The bound table; valid only once HTSSL_load has returned 0.
const HTSslApi& HTSsl_api();
// True once HTSSL_load has bound every entry point.
bool HTSsl_bound();
// Sets the family's state to "marked unused" (HTSSL_markUnused).
void HTSsl_markUnusedState();

// Puts a TLS session on a connected socket and runs the handshake within
// the handshake time-out: server side with ctx, or client side for host (NULL: the
// chain is verified, no name). The SSL object is made by the caller (so
// that it can choose the context under its own lock). 0, or
// HTSSL_HANDSHAKE_FAILED / HTSSL_VERIFY_FAILED; on failure the SSL object
// is freed and the socket keeps its plain I/O.
int HTSsl_runHandshake(HTSocket* socket, SSL* ssl, bool server, const char* host);
// The server handshake in steps (HTSSL_acceptNow): HTSsl_startHandshake
// puts the session on the socket as a handshake in progress (the socket
// reads and writes nothing until it is finished; 0, or
// HTSSL_HANDSHAKE_FAILED with the SSL object freed); HTSsl_stepHandshake
// runs it on (without waiting: 0, HTSSL_WANT_READ, HTSSL_WANT_WRITE or a
// failure code, which sticks; waiting, within the handshake time-out: 0 or
// the failure code). HTSsl_handshakePending tells whether the socket
// carries a handshake in progress.
int HTSsl_startHandshake(HTSocket* socket, SSL* ssl);
int HTSsl_stepHandshake(HTSocket* socket, bool wait);
bool HTSsl_handshakePending(const HTSocket* socket);
// The text of the thread's last OpenSSL error (for traces), and clearing it.
const char* HTSsl_lastError(char* buf, size_t size);
