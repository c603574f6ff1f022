/* An HTTPS client of three kinds, for the TLS plaintext tests under Wine:
 *
 *   tls-winhttp.exe winhttp <port>   WinHTTP (which reaches secur32 by a delay
 *                                     import; this program does not import it)
 *   tls-sspi.exe sspi <port>         SChannel through secur32's exports, over
 *                                     a socket of its own
 *   tls-sspi.exe table <port>        the same through InitSecurityInterfaceW's
 *                                     table
 *
 * Each opens two connections to https://127.0.0.1:<port>/ at once, on two
 * threads, and makes three keep-alive requests on each: a small GET, a POST of
 * a 45000-byte body, a GET of a 50000-byte body. The certificate is not
 * checked. It prints what it got (status, sizes, checksums), one line per
 * request, in a fixed order, and exits 0 when every request succeeded. */
#define SECURITY_WIN32
#include <winsock2.h>
#include <windows.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#ifdef CLIENT_WINHTTP
#include <winhttp.h>
#else
#include <schannel.h>
#include <sspi.h>
#endif

/* Sets the number of requests made on each connection and the size of each Connection's results
   array; main prints this many lines for every connection that ended without an error. */
#define REQUESTS 3
/* The POST body goes out through tlsSend or WinHttpSendRequest in one call, and tlsSend splits it
   into as many records as cbMaximumMessage needs. */
#define POST_SIZE 45000
/* Only names the size in the third request's path; the response length is taken from the reply and
   never compared with this value. */
#define BIG_SIZE 50000

/* Holds what one request yielded; it is written only after the whole response was read, so a
   failed request leaves the zeros from main's memset. */
struct Result {
    int status;
    unsigned long length;
    unsigned long sum;
};

/* Holds one thread's input (name, port) and output (results, error); an empty error string is how
   main tells success, since every failure path writes a message into it. */
struct Connection {
    char name;  /* 'a' or 'b' */
    int port;
    struct Result results[REQUESTS];
    char error[200];
};

/* Computes sum = sum * 31 + byte over the bytes, wrapping at the width of unsigned long; for bytes
   {1, 2} it gives 1 * 31 + 2 = 33, and for no bytes it gives 0. */
static unsigned long checksum(const unsigned char* p, size_t n) {
    unsigned long sum = 0;
    size_t i;
    for (i = 0; i < n; ++i) sum = sum * 31 + p[i];
    return sum;
}

/* The POST body of a connection: bytes of every value, different per connection. */
static unsigned char* postBody(char name) {
    unsigned char* body = malloc(POST_SIZE);
    size_t i;
    /* Byte i is i * 7 + name truncated to 8 bits; 7 is odd, so every run of 256 bytes holds each
       value once. For 'a' (97) the body starts 97, 104, and 'b' shifts every byte by one. */
    for (i = 0; i < POST_SIZE; ++i) body[i] = (unsigned char)(i * 7 + (unsigned char)name);
    return body;
}

#ifdef CLIENT_WINHTTP

/* Sends one request on the shared connect handle and reads the whole body; returns 1 and fills
   result only if every step succeeded, and leaves the cause of a failure to GetLastError for the
   caller. */
static int winhttpRequest(HINTERNET connect, const wchar_t* verb, const wchar_t* path,
                          const unsigned char* body, DWORD bodySize, struct Result* result) {
    /* Lets WinHTTP accept the test server's certificate whatever its issuer, dates, name or usage. */
    DWORD flags = SECURITY_FLAG_IGNORE_UNKNOWN_CA | SECURITY_FLAG_IGNORE_CERT_DATE_INVALID |
                  SECURITY_FLAG_IGNORE_CERT_CN_INVALID | SECURITY_FLAG_IGNORE_CERT_WRONG_USAGE;
    HINTERNET request = WinHttpOpenRequest(connect, verb, path, NULL, WINHTTP_NO_REFERER,
                                           WINHTTP_DEFAULT_ACCEPT_TYPES, WINHTTP_FLAG_SECURE);
    DWORD status = 0, size = sizeof status;
    unsigned char* data = NULL;
    unsigned long length = 0;
    int ok = 0;
    if (request == NULL) return 0;
    if (!WinHttpSetOption(request, WINHTTP_OPTION_SECURITY_FLAGS, &flags, sizeof flags)) goto done;
    /* Passes the body as both the optional data and the total length, so it all goes in this call
       with no WinHttpWriteData; a GET passes NULL and 0. */
    if (!WinHttpSendRequest(request, WINHTTP_NO_ADDITIONAL_HEADERS, 0, (void*)body, bodySize,
                            bodySize, 0))
        goto done;
    if (!WinHttpReceiveResponse(request, NULL)) goto done;
    if (!WinHttpQueryHeaders(request, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                             WINHTTP_HEADER_NAME_BY_INDEX, &status, &size, WINHTTP_NO_HEADER_INDEX))
        goto done;
    /* Grows the buffer by 64 KiB before every read so there are always 65536 free bytes at data +
       length; a read of 0 bytes marks the end of the body. */
    for (;;) {
        DWORD read = 0;
        unsigned char* grown = realloc(data, length + 65536);
        if (grown == NULL) goto done;
        data = grown;
        if (!WinHttpReadData(request, data + length, 65536, &read)) goto done;
        if (read == 0) break;
        length += read;
    }
    result->status = (int)status;
    result->length = length;
    result->sum = checksum(data, length);
    ok = 1;
/* Single exit: every path after the request handle was made frees the buffer (NULL on early exits)
   and closes the handle. */
done:
    free(data);
    WinHttpCloseHandle(request);
    return ok;
}

/* Opens its own session and connection for the thread and makes the three requests in order on it,
   keeping them on one keep-alive connection. */
static DWORD WINAPI runConnection(void* argument) {
    struct Connection* c = argument;
    unsigned char* body = postBody(c->name);
    wchar_t small[32], echo[32], big[32];
    HINTERNET session = WinHttpOpen(L"tls-client", WINHTTP_ACCESS_TYPE_NO_PROXY,
                                    WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS, 0);
    HINTERNET connect = session ? WinHttpConnect(session, L"127.0.0.1", (INTERNET_PORT)c->port, 0)
                                : NULL;
    swprintf(small, 32, L"/small/%c", c->name);
    swprintf(echo, 32, L"/echo/%c", c->name);
    swprintf(big, 32, L"/size/%d", BIG_SIZE);
    /* The || chain stops at the first failing request, so the results after it stay zero and error
       records the GetLastError of that failure. */
    if (connect == NULL ||
        !winhttpRequest(connect, L"GET", small, NULL, 0, &c->results[0]) ||
        !winhttpRequest(connect, L"POST", echo, body, POST_SIZE, &c->results[1]) ||
        !winhttpRequest(connect, L"GET", big, NULL, 0, &c->results[2]))
        snprintf(c->error, sizeof c->error, "WinHTTP failed: %lu", GetLastError());
    if (connect) WinHttpCloseHandle(connect);
    if (session) WinHttpCloseHandle(session);
    free(body);
    return 0;
}

#else /* SChannel by hand */

/* The functions used, from the exports or from InitSecurityInterfaceW's table. */
static ACQUIRE_CREDENTIALS_HANDLE_FN_W acquire;
/* Like the other pointers here, set once by bindSspi in main before the threads start, and only
   read by both threads afterwards. */
static INITIALIZE_SECURITY_CONTEXT_FN_W initialize;
static QUERY_CONTEXT_ATTRIBUTES_FN_W query;
static ENCRYPT_MESSAGE_FN encrypt;
static DECRYPT_MESSAGE_FN decrypt;
static FREE_CONTEXT_BUFFER_FN freeBuffer;
static APPLY_CONTROL_TOKEN_FN applyControl;
static DELETE_SECURITY_CONTEXT_FN deleteContext;
static FREE_CREDENTIALS_HANDLE_FN freeCredentials;

/* Holds the per-connection TLS state: in holds ciphertext received but not yet decrypted, plain
   holds decrypted bytes not yet consumed; each length counts used bytes and each capacity counts
   allocated bytes. */
struct Tls {
    SOCKET s;
    CredHandle credentials;
    CtxtHandle context;
    SecPkgContext_StreamSizes sizes;
    unsigned char* in; /* received, not yet decrypted */
    size_t inLength, inCapacity;
    unsigned char* plain; /* decrypted, not yet read */
    size_t plainLength, plainCapacity;
};

/* Loops because send may take fewer bytes than asked; a return of 0 or an error ends it with 0. */
static int sendAll(SOCKET s, const void* bytes, size_t n) {
    const char* p = bytes;
    while (n > 0) {
        int sent = send(s, p, (int)n, 0);
        if (sent <= 0) return 0;
        p += sent;
        n -= (size_t)sent;
    }
    return 1;
}

/* Makes sure at least 16384 bytes are free before recv by growing capacity to twice plus 65536:
   from 0 it becomes 65536, and from 65536 it becomes 196608. Returns 0 when the peer closes or
   recv fails. */
static int receiveMore(struct Tls* t) {
    int got;
    if (t->inCapacity - t->inLength < 16384) {
        t->inCapacity = t->inCapacity * 2 + 65536;
        t->in = realloc(t->in, t->inCapacity);
    }
    got = recv(t->s, (char*)t->in + t->inLength, (int)(t->inCapacity - t->inLength), 0);
    if (got <= 0) return 0;
    t->inLength += (size_t)got;
    return 1;
}

/* Used for both the handshake and the shutdown call; because of ISC_REQ_ALLOCATE_MEMORY the
   package allocates every output token, and each one is released with freeBuffer. */
static ULONG contextFlags(void) {
    return ISC_REQ_SEQUENCE_DETECT | ISC_REQ_REPLAY_DETECT | ISC_REQ_CONFIDENTIALITY |
           ISC_REQ_EXTENDED_ERROR | ISC_REQ_ALLOCATE_MEMORY | ISC_REQ_STREAM |
           ISC_REQ_MANUAL_CRED_VALIDATION;
}

/* Runs the InitializeSecurityContextW loop: the first call takes no input and creates the context,
   and each later call takes all bytes held in t->in. Returns 1 with the stream sizes filled in, or
   0 with the last status written to error. */
static int handshake(struct Tls* t, char* error, size_t errorSize) {
    SCHANNEL_CRED cred;
    TimeStamp expiry;
    ULONG attributes;
    SECURITY_STATUS status;
    SecBuffer out = {0, SECBUFFER_TOKEN, NULL};
    SecBufferDesc outDesc = {SECBUFFER_VERSION, 1, &out};
    int first = 1;
    memset(&cred, 0, sizeof cred);
    cred.dwVersion = SCHANNEL_CRED_VERSION;
    /* Asks for no client certificate, leaves the server's certificate unchecked by the package,
       and allows only TLS 1.2. */
    cred.dwFlags = SCH_CRED_MANUAL_CRED_VALIDATION | SCH_CRED_NO_DEFAULT_CREDS;
    cred.grbitEnabledProtocols = SP_PROT_TLS1_2_CLIENT;
    status = acquire(NULL, (SEC_WCHAR*)UNISP_NAME_W, SECPKG_CRED_OUTBOUND, NULL, &cred, NULL, NULL,
                     &t->credentials, &expiry);
    if (status != SEC_E_OK) {
        snprintf(error, errorSize, "AcquireCredentialsHandle: %08lx", (unsigned long)status);
        return 0;
    }
    for (;;) {
        /* The second buffer is left empty so the package can mark it SECBUFFER_EXTRA when t->in
           held bytes past the message it consumed. */
        SecBuffer in[2] = {{(ULONG)t->inLength, SECBUFFER_TOKEN, t->in}, {0, SECBUFFER_EMPTY, NULL}};
        SecBufferDesc inDesc = {SECBUFFER_VERSION, 2, in};
        /* Reset every round because each call may hand back a newly allocated token. */
        out.cbBuffer = 0;
        out.pvBuffer = NULL;
        out.BufferType = SECBUFFER_TOKEN;
        status = initialize(&t->credentials, first ? NULL : &t->context, (SEC_WCHAR*)L"localhost",
                            contextFlags(), 0, 0, first ? NULL : &inDesc, 0,
                            first ? &t->context : NULL, &outDesc, &attributes, &expiry);
        first = 0;
        /* The message in t->in is not complete yet: more bytes are appended to what is held, and
           the call repeats with all of it. */
        if (status == SEC_E_INCOMPLETE_MESSAGE) {
            if (!receiveMore(t)) break;
            continue;
        }
        /* Sends the token before the status is checked, so a token that comes with the final
           SEC_E_OK also reaches the server. */
        if (out.cbBuffer > 0 && out.pvBuffer != NULL) {
            int sent = sendAll(t->s, out.pvBuffer, out.cbBuffer);
            freeBuffer(out.pvBuffer);
            if (!sent) break;
        }
        if (status != SEC_E_OK && status != SEC_I_CONTINUE_NEEDED) break;
        /* Extra bytes are the tail of t->in, so they move to the front: with inLength 100 and 30
           extra, bytes 70..99 become 0..29 and inLength becomes 30. */
        if (in[1].BufferType == SECBUFFER_EXTRA && in[1].cbBuffer > 0) {
            memmove(t->in, t->in + t->inLength - in[1].cbBuffer, in[1].cbBuffer);
            t->inLength = in[1].cbBuffer;
        } else {
            t->inLength = 0;
        }
        /* Gets the stream sizes tlsSend needs; any extra bytes kept in t->in are decrypted later
           by tlsFill. */
        if (status == SEC_E_OK) {
            status = query(&t->context, SECPKG_ATTR_STREAM_SIZES, &t->sizes);
            if (status == SEC_E_OK) return 1;
            break;
        }
        /* Reads only when nothing is left over, because leftover bytes are fed to the next call
           first. */
        if (t->inLength == 0 && !receiveMore(t)) break;
    }
    /* Reached on every failure; after a socket failure the status shown is the last one the
       package returned. */
    snprintf(error, errorSize, "handshake: %08lx", (unsigned long)status);
    return 0;
}

/* Reuses one record buffer of header + maximum message + trailer and encrypts each piece in place;
   if cbMaximumMessage were 16384, 45000 bytes would go as 16384, 16384 and 12232. */
static int tlsSend(struct Tls* t, const unsigned char* bytes, size_t n) {
    size_t size = t->sizes.cbHeader + t->sizes.cbMaximumMessage + t->sizes.cbTrailer;
    unsigned char* record = malloc(size);
    int ok = 1;
    while (ok && n > 0) {
        size_t piece = n < t->sizes.cbMaximumMessage ? n : t->sizes.cbMaximumMessage;
        SecBuffer b[4] = {{t->sizes.cbHeader, SECBUFFER_STREAM_HEADER, record},
                          {(ULONG)piece, SECBUFFER_DATA, record + t->sizes.cbHeader},
                          {t->sizes.cbTrailer, SECBUFFER_STREAM_TRAILER,
                           record + t->sizes.cbHeader + piece},
                          {0, SECBUFFER_EMPTY, NULL}};
        SecBufferDesc desc = {SECBUFFER_VERSION, 4, b};
        memcpy(record + t->sizes.cbHeader, bytes, piece);
        ok = encrypt(&t->context, 0, &desc, 0) == SEC_E_OK &&
             sendAll(t->s, record, b[0].cbBuffer + b[1].cbBuffer + b[2].cbBuffer);
        bytes += piece;
        n -= piece;
    }
    free(record);
    return ok;
}

/* Decrypts until at least want plaintext bytes are held (0 at the stream's end). */
static int tlsFill(struct Tls* t, size_t want) {
    /* Each round decrypts one record in place; the package retypes the four buffers into header,
       data, trailer and any extra bytes. */
    while (t->plainLength < want) {
        SecBuffer b[4] = {{(ULONG)t->inLength, SECBUFFER_DATA, t->in},
                          {0, SECBUFFER_EMPTY, NULL},
                          {0, SECBUFFER_EMPTY, NULL},
                          {0, SECBUFFER_EMPTY, NULL}};
        SecBufferDesc desc = {SECBUFFER_VERSION, 4, b};
        SECURITY_STATUS status = SEC_E_INCOMPLETE_MESSAGE;
        int i;
        /* With nothing held, the round goes straight to reading more. */
        if (t->inLength > 0) status = decrypt(&t->context, &desc, 0, NULL);
        if (status == SEC_E_INCOMPLETE_MESSAGE) {
            if (!receiveMore(t)) return 0;
            continue;
        }
        /* Any other status, including SEC_I_CONTEXT_EXPIRED at the peer's close, ends with 0. */
        if (status != SEC_E_OK) return 0;
        for (i = 0; i < 4; ++i) {
            if (b[i].BufferType == SECBUFFER_DATA && b[i].cbBuffer > 0) {
                if (t->plainCapacity - t->plainLength < b[i].cbBuffer) {
                    t->plainCapacity = (t->plainLength + b[i].cbBuffer) * 2;
                    t->plain = realloc(t->plain, t->plainCapacity);
                }
                memcpy(t->plain + t->plainLength, b[i].pvBuffer, b[i].cbBuffer);
                t->plainLength += b[i].cbBuffer;
            }
        }
        /* The decrypted data pointed into t->in, so it is copied out before the leftover extra
           bytes are moved to the front for the next record. */
        t->inLength = 0;
        for (i = 0; i < 4; ++i) {
            if (b[i].BufferType == SECBUFFER_EXTRA && b[i].cbBuffer > 0) {
                memmove(t->in, b[i].pvBuffer, b[i].cbBuffer);
                t->inLength = b[i].cbBuffer;
            }
        }
    }
    return 1;
}

/* Drops the first n plaintext bytes; n must not exceed plainLength. */
static void tlsConsume(struct Tls* t, size_t n) {
    memmove(t->plain, t->plain + n, t->plainLength - n);
    t->plainLength -= n;
}

/* One request and its response (Content-Length framing only). */
static int httpRequest(struct Tls* t, const char* verb, const char* path,
                       const unsigned char* body, size_t bodySize, struct Result* result) {
    char head[256];
    char* end;
    size_t headLength;
    unsigned long length = 0;
    const char* field;
    /* Always sends Content-Length, 0 for a GET; the head and the body go out through separate
       tlsSend calls. */
    int n = snprintf(head, sizeof head,
                     "%s %s HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: %lu\r\n\r\n", verb, path,
                     (unsigned long)bodySize);
    if (!tlsSend(t, (const unsigned char*)head, (size_t)n)) return 0;
    if (bodySize > 0 && !tlsSend(t, body, bodySize)) return 0;
    /* Before each search, a zero is put after the held bytes (capacity grows by one) so strstr
       stops there; otherwise at least one more record is decrypted. */
    for (;;) {
        if (t->plainLength > 0) {
            t->plain = realloc(t->plain, t->plainCapacity + 1);
            t->plainCapacity += 1;
            t->plain[t->plainLength] = 0;
            end = strstr((char*)t->plain, "\r\n\r\n");
            if (end != NULL) break;
        }
        if (!tlsFill(t, t->plainLength + 1)) return 0;
    }
    /* With a head of "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\n", headLength is 38 and tlsFill
       then waits for 43 bytes. */
    headLength = (size_t)(end + 4 - (char*)t->plain);
    field = strstr((char*)t->plain, "Content-Length: ");
    /* Takes the field only when it lies inside the head and matches exactly; when it is missing,
       the body length is 0. */
    if (field != NULL && field < end) length = strtoul(field + 16, NULL, 10);
    /* Offset 9 skips "HTTP/1.1 " to reach the status digits. */
    result->status = atoi((char*)t->plain + 9);
    if (!tlsFill(t, headLength + length)) return 0;
    result->length = length;
    result->sum = checksum(t->plain + headLength, length);
    /* Consumes exactly this response; any plaintext past it stays in t->plain for the next
       request. */
    tlsConsume(t, headLength + length);
    return 1;
}

/* The close_notify alert, made by the package (no EncryptMessage). */
static void tlsShutdown(struct Tls* t) {
    /* ApplyControlToken with SCHANNEL_SHUTDOWN followed by one more InitializeSecurityContextW
       makes the close_notify token; any failure is ignored, since the connection ends anyway. */
    DWORD kind = SCHANNEL_SHUTDOWN;
    SecBuffer token = {sizeof kind, SECBUFFER_TOKEN, &kind};
    SecBufferDesc desc = {SECBUFFER_VERSION, 1, &token};
    SecBuffer out = {0, SECBUFFER_TOKEN, NULL};
    SecBufferDesc outDesc = {SECBUFFER_VERSION, 1, &out};
    ULONG attributes;
    TimeStamp expiry;
    if (applyControl(&t->context, &desc) != SEC_E_OK) return;
    if (initialize(&t->credentials, &t->context, NULL, contextFlags(), 0, 0, NULL, 0, NULL,
                   &outDesc, &attributes, &expiry) == SEC_E_OK &&
        out.pvBuffer != NULL) {
        sendAll(t->s, out.pvBuffer, out.cbBuffer);
        freeBuffer(out.pvBuffer);
    }
}

static DWORD WINAPI runConnection(void* argument) {
    struct Connection* c = argument;
    struct Tls t;
    struct sockaddr_in to;
    char small[32], echo[32], big[32];
    unsigned char* body = postBody(c->name);
    /* Zeroing leaves in and plain NULL with zero capacity, so receiveMore and tlsFill can realloc
       from nothing and the frees below hold on every path. */
    memset(&t, 0, sizeof t);
    memset(&to, 0, sizeof to);
    to.sin_family = AF_INET;
    to.sin_port = htons((u_short)c->port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    snprintf(small, sizeof small, "/small/%c", c->name);
    snprintf(echo, sizeof echo, "/echo/%c", c->name);
    snprintf(big, sizeof big, "/size/%d", BIG_SIZE);
    t.s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (t.s == INVALID_SOCKET || connect(t.s, (struct sockaddr*)&to, sizeof to) != 0) {
        snprintf(c->error, sizeof c->error, "connect: %d", WSAGetLastError());
    } else if (handshake(&t, c->error, sizeof c->error)) {
        if (!httpRequest(&t, "GET", small, NULL, 0, &c->results[0]) ||
            !httpRequest(&t, "POST", echo, body, POST_SIZE, &c->results[1]) ||
            !httpRequest(&t, "GET", big, NULL, 0, &c->results[2]))
            snprintf(c->error, sizeof c->error, "request failed");
        /* Shutdown and handle release run whenever the handshake succeeded, even when a request
           failed. */
        tlsShutdown(&t);
        deleteContext(&t.context);
        freeCredentials(&t.credentials);
    }
    if (t.s != INVALID_SOCKET) closesocket(t.s);
    free(t.in);
    free(t.plain);
    free(body);
    return 0;
}

/* For "table" the pointers come from InitSecurityInterfaceW's table; any other mode binds the
   exports, but only "sspi" returns 1. */
static int bindSspi(const char* mode) {
    if (strcmp(mode, "table") == 0) {
        PSecurityFunctionTableW table = InitSecurityInterfaceW();
        if (table == NULL) return 0;
        acquire = table->AcquireCredentialsHandleW;
        initialize = table->InitializeSecurityContextW;
        query = table->QueryContextAttributesW;
        encrypt = table->EncryptMessage;
        decrypt = table->DecryptMessage;
        freeBuffer = table->FreeContextBuffer;
        applyControl = table->ApplyControlToken;
        deleteContext = table->DeleteSecurityContext;
        freeCredentials = table->FreeCredentialsHandle;
        return 1;
    }
    acquire = AcquireCredentialsHandleW;
    initialize = InitializeSecurityContextW;
    query = QueryContextAttributesW;
    encrypt = EncryptMessage;
    decrypt = DecryptMessage;
    freeBuffer = FreeContextBuffer;
    applyControl = ApplyControlToken;
    deleteContext = DeleteSecurityContext;
    freeCredentials = FreeCredentialsHandle;
    return strcmp(mode, "sspi") == 0;
}

#endif

/* Returns 2 for bad arguments, runs threads 'a' and 'b' on the same port, prints a's lines before
   b's, and returns 1 if either connection failed. */
int main(int argc, char** argv) {
    struct Connection connections[2];
    HANDLE threads[2];
    int i, j, failed = 0;
    WSADATA wsa;
    if (argc != 3) {
        fprintf(stderr, "usage: %s winhttp|sspi|table <port>\n", argv[0]);
        return 2;
    }
#ifdef CLIENT_WINHTTP
    if (strcmp(argv[1], "winhttp") != 0) return 2;
#else
    if (!bindSspi(argv[1])) return 2;
#endif
    WSAStartup(MAKEWORD(2, 2), &wsa);
    for (i = 0; i < 2; ++i) {
        memset(&connections[i], 0, sizeof connections[i]);
        connections[i].name = (char)('a' + i);
        connections[i].port = atoi(argv[2]);
        threads[i] = CreateThread(NULL, 0, runConnection, &connections[i], 0, NULL);
    }
    /* Waits for both threads, so the Connection structs are read only after each thread has
       finished writing them. */
    WaitForMultipleObjects(2, threads, TRUE, INFINITE);
    for (i = 0; i < 2; ++i) {
        struct Connection* c = &connections[i];
        /* Prints "a: message" for a failed connection, otherwise lines such as "a0: 200 length
           sum" with the sum in hexadecimal. */
        if (c->error[0] != 0) {
            printf("%c: %s\n", c->name, c->error);
            failed = 1;
            continue;
        }
        for (j = 0; j < REQUESTS; ++j)
            printf("%c%d: %d %lu %08lx\n", c->name, j, c->results[j].status, c->results[j].length,
                   c->results[j].sum);
    }
    WSACleanup();
    return failed;
}
