#pragma once
// A dbus-daemon of the test's own, and a gate that holds connections to it.

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <sys/types.h>
#include <thread>
#include <vector>

namespace oxutest
{

// Starts `dbus-daemon --nofork --print-address` with a session-type configuration that listens on
// a unix socket in a fresh temporary directory, and reads the bus address from a pipe (bounded
// wait). The destructor stops the daemon (SIGTERM, then SIGKILL after a bounded wait), reaps it and
// removes the directory. Throws std::runtime_error when the daemon does not come up.
// Destroy every OxuCtl connected to it first: a service that loses its bus ends its process.
class PrivateBus
{
public:
    PrivateBus();
    ~PrivateBus();
    PrivateBus(const PrivateBus&) = delete;
    PrivateBus& operator=(const PrivateBus&) = delete;

    // The address to hand to clients and services ("unix:path=...,guid=...").
    const std::string& Address() const { return address_; }
    // The daemon's socket file, and the temporary directory that holds it.
    const std::string& SocketPath() const { return socket_; }
    const std::string& Dir() const { return dir_; }

private:
    void RemoveFiles();

    std::string dir_;
    std::string config_;
    std::string socket_;
    std::string address_;
    pid_t pid_ = -1;
};

// A unix socket beside a PrivateBus that accepts clients at once but relays nothing to the bus
// until Open(): a client connecting through it is held in its authentication step until then.
class BusGate
{
public:
    explicit BusGate(const PrivateBus& bus);
    ~BusGate();
    BusGate(const BusGate&) = delete;
    BusGate& operator=(const BusGate&) = delete;

    const std::string& Address() const { return address_; }
    // Waits (bounded) until `n` clients have connected to the gate; true when they have.
    bool WaitForClients(size_t n, int timeoutMs = 10000);
    // From now on every held and every later client is relayed to the bus.
    void Open();

private:
    void Run();
    void Relay(int client);

    std::string upstream_;
    std::string path_;
    std::string address_;
    int listenFd_ = -1;
    int wakeFds_[2] = {-1, -1};
    std::vector<int> held_;
    std::vector<std::pair<int, int>> pairs_; // (client, bus)
    std::mutex lock_;                        // guards accepted_, open_, stop_
    std::condition_variable changed_;
    size_t accepted_ = 0;
    bool open_ = false;
    bool stop_ = false;
    std::thread thread_;
};

} // namespace oxutest
