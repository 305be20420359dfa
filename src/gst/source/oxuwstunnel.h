#pragma once
// Our end of a WebSocket connection to the server: a socket that we connect,
// secure (TLS with a verified chain and name) and upgrade ourselves, every
// step bounded by one deadline and ended at once by Shutdown from any thread.
// CivetWeb's client then connects to a loopback listener of ours, which
// answers its upgrade locally, and a pump carries the bytes between the two
// sockets: the library keeps its receiving thread and callbacks while the
// wire to the server, and every check on it, is ours.
// Any local process can connect to that listener. The library's client proves
// itself by a path of 128 random bits, fresh for each tunnel; every other peer
// is dropped unanswered, and the listener closes once the client is in.

#include <civetweb.h>
#include <gio/gio.h>
#include <openssl/ssl.h>
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

class OxuWsTunnel {
public:
    static constexpr std::chrono::milliseconds kConnectTimeout{5000};

    struct Options {
        std::string host; // connect target
        int port = 0;
        bool tls = false;
        std::string name;                                    // name the certificate must carry; host when empty
        std::string ca_file;                                 // trusted CAs; the system store when empty
        std::string client_cert;                             // PEM with certificate and key, optional
        std::chrono::milliseconds timeout = kConnectTimeout; // for the whole attempt
    };

    // The step at which a connect failed.
    enum class Step { Open, Send, Answer, Hand };

    OxuWsTunnel();
    // Shuts down and joins the pump.
    ~OxuWsTunnel();
    OxuWsTunnel(const OxuWsTunnel&) = delete;
    OxuWsTunnel& operator=(const OxuWsTunnel&) = delete;

    // One attempt, once per tunnel: connects, sends `request` (built with
    // `key`), checks the answer and hands the upgraded stream to CivetWeb's
    // client, whose handle comes back. Null with `error` and `failed` set;
    // then the pump has ended and the server connection is shut down.
    mg_connection* Connect(const Options& options, const std::string& request, const std::string& key,
                           mg_websocket_data_handler data_func, mg_websocket_close_handler close_func, void* user_data,
                           std::string& error, Step& failed);

    // Ends a connect in progress and both sides of the pump, from any thread.
    void Shutdown();
    bool Finished() const { return m_finished; }

private:
    bool Open(const Options& options, std::string& error);
    bool ConnectTcp(const std::string& host, int port, std::string& error);
    bool Handshake(const Options& options, std::string& error);
    // Waits for `events` on `fd` until the deadline or Shutdown; `what` names the step in `error`.
    bool WaitReady(int fd, short events, const char* what, std::string& error);
    // One read or write on the server socket before the pump runs, waiting as
    // the socket needs: bytes moved, 0 when the server closed, -1 with `error`.
    ssize_t Transfer(bool write, char* buf, size_t n, const char* what, std::string& error);
    bool SendRequest(std::string request, std::string& error);
    // Reads the answer head, up to and including its blank line.
    bool ReadHead(std::string& head, std::string& error);
    void Pump();
    // Takes the peer that asks for the secret path as the local end, within
    // the deadline; its request head in `head`.
    bool AcceptLocalClient(std::string& head);
    // Reads the rest of the local request head into `head`, within the deadline.
    bool ReadLocalHead(std::string& head);
    bool AnswerLocalUpgrade(const std::string& head);
    int ReadRemote(char* buf, int n);
    // Moves what the server sent to the local end through m_splice; false at
    // the end of either.
    bool SpliceRemote();
    bool WriteRemote(const char* data, size_t n);

    std::atomic<int> m_remote{-1};
    int m_listen = -1;
    std::atomic<int> m_local{-1};
    int m_wake[2] = {-1, -1};   // written once by Shutdown, never drained
    int m_splice[2] = {-1, -1}; // without TLS: the server's bytes to the local end, in the kernel
    GCancellable* m_cancel;     // ends a name lookup
    SSL_CTX* m_ctx = nullptr;
    SSL* m_ssl = nullptr;
    std::chrono::steady_clock::time_point m_deadline;
    std::chrono::milliseconds m_timeout{0};
    std::string m_pending; // server bytes read past the answer head
    std::string m_secret;  // the local client's path, without its slash
    std::thread m_thread;  // the pump
    std::atomic<bool> m_shut{false};
    std::atomic<bool> m_finished{false};
};

// Writes all of `data` to a blocking socket; false when the connection fails.
bool OxuSendAll(int fd, const char* data, size_t n);

// A listening TCP socket on 127.0.0.1 with a port of the system's choosing,
// stored in `port`; -1 on failure.
int OxuListenLoopback(int backlog, int& port);
