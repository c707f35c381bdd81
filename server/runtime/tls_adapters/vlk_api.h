// The interface of the toolkit adapter libraries: the entry points the TLS
// toolkit binding looks up by name, their result codes and the attribute
// numbers and values it passes.
//
// Two libraries per toolkit version: the key-management library (VLKKM_*)
// and the secure-socket library (vlk_*). Ours are small adapters over
// OpenSSL 3, built under the names the binding loads: "vlk4km", "vlk4ssl"
// (version 4) and "vlk8km", "vlk8ssl" (version 5). Every entry point returns
// 0 on success and a VLK_ERR_* code otherwise.
#pragma once
#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

// Result codes.
#define VLK_OK 0
#define VLK_ERR_ARGUMENT 1       // a null handle, an unknown attribute or value
#define VLK_ERR_NOT_SUPPORTED 2  // key databases are not made by the adapters
#define VLK_ERR_MEMORY 3
#define VLK_ERR_KEY_DATABASE 4  // the key database or its password cannot be used
#define VLK_ERR_LABEL 5         // no certificate of that label
#define VLK_ERR_LIBRARY 6       // OpenSSL cannot make a context
#define VLK_ERR_HANDSHAKE 7
#define VLK_ERR_IO 8
#define VLK_ERR_STATE 10  // the call does not fit the handle's state

// Attributes of an environment (buffers and enumerations).
#define VLK_ATTR_KEYDB_FILE 201      // the key database: a PEM file with chain and key
#define VLK_ATTR_KEYDB_PASSWORD 202  // the pass phrase of its key ("" when plain)
#define VLK_ATTR_KEYDB_LABEL \
  203                               // the certificate: "<label>.pem" beside the key
                                    // database, or the database's own file name
                                    // without ".pem"
#define VLK_ATTR_PROTOCOL 401       // VLK_PROTOCOL_TLS: TLS 1.2 and 1.3
#define VLK_ATTR_SESSION_TYPE 402   // VLK_SESSION_CLIENT or VLK_SESSION_SERVER
#define VLK_ATTR_RENEGOTIATION 404  // VLK_RENEGOTIATION_NONE
#define VLK_ATTR_CIPHER_POLICY 407  // VLK_CIPHERS_DEFAULT
// Attribute of a secure socket (numeric).
#define VLK_ATTR_SOCKET_FD 300

#define VLK_PROTOCOL_TLS 503
#define VLK_SESSION_CLIENT 507
#define VLK_SESSION_SERVER 508
#define VLK_RENEGOTIATION_NONE 512
#define VLK_CIPHERS_DEFAULT 518

// Key management.
typedef int (*VLKKM_Init_fn)(void);
typedef void* (*VLKKM_Malloc_fn)(size_t size);
typedef void (*VLKKM_Free_fn)(void* block);
typedef int (*VLKKM_InitDNItem_fn)(void* item);
typedef int (*VLKKM_CreateSelfSignedCert_fn)(void* keyDb, const char* label, int a, int b, int keySize, void* item,
                                             int days, int c, int d);
typedef int (*VLKKM_GetMaxCryptoKeySize_fn)(void);
typedef int (*VLKKM_CreateNewKeyDb_fn)(const char* file, const char* password, int flags, void** keyDb);
typedef int (*VLKKM_RemoveKeyDb_fn)(const char* file);
typedef int (*VLKKM_CloseKeyDb_fn)(void* keyDb);

// Secure sockets. Attribute setters take an environment or a secure-socket
// handle; a buffer length of 0 means a NUL-terminated text.
typedef int (*vlk_environment_open_fn)(void** environment);
typedef int (*vlk_environment_close_fn)(void** environment);
typedef int (*vlk_attribute_set_buffer_fn)(void* handle, int attribute, const char* value, int length);
typedef int (*vlk_attribute_set_enum_fn)(void* handle, int attribute, int value);
typedef int (*vlk_environment_init_fn)(void* environment);
typedef int (*vlk_secure_soc_read_fn)(void* handle, void* buffer, int size, int* read);
typedef int (*vlk_secure_soc_write_fn)(void* handle, const void* data, int length, int* written);
typedef int (*vlk_secure_soc_open_fn)(void* environment, void** handle);
typedef int (*vlk_attribute_set_numeric_value_fn)(void* handle, int attribute, long value);
typedef int (*vlk_secure_soc_init_fn)(void* handle);
typedef int (*vlk_secure_soc_close_fn)(void** handle);

#ifdef __cplusplus
}
#endif
