/*
 * A session on one socket: sends and receives bytes, reads CRLF lines, connects out with an
 * optional time-out, and streams data sources to and from the socket in 64 KiB chunks. Line
 * reading runs through PeekLine and TakeLine: PeekLine shows bytes without using them up, either
 * from the readAhead buffer (aheadStart, aheadCount) or by MSG_PEEK on the socket. TakeLine then
 * consumes at most what was shown. WaitInReceive and SetReceiveTimeout share receiveWaitSet to
 * track the socket's SO_RCVTIMEO. Every code goes back through the virtual Result.
 */
#include "engine/ws_thread.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "engine/ws_server.h"
#include "net/data_source.h"
#include "net/text.h"

namespace {}  // namespace

CIP_WSThread::CIP_WSThread() = default;

CIP_WSThread::~CIP_WSThread() = default;

// False when no server is attached, so a lone session never stops early.
bool CIP_WSThread::ServerShuttingDown() const {
    return server != nullptr && server->IsShuttingDown();
}

int CIP_WSThread::SecuredSocket() const { return sock; }

// A negative length means `data` is NUL-terminated text, measured with strlen.
int CIP_WSThread::Send(const void* data, int length, int flags) {
    if (data == nullptr) return -1;
    if (length < 0) length = static_cast<int>(std::strlen(static_cast<const char*>(data)));
    return SendBytes(sock, data, length, flags);
}

// Repeats partial sends and returns the bytes sent. For example, length 10 sent as 4 then 6 gives
// 10. The result is short when a send fails or the server starts shutting down, even with bytes
// left.
int CIP_WSThread::SendAll(const void* data, int length, int flags) {
    const char* p = static_cast<const char*>(data);
    int sent = 0;
    while (length > 0) {
        int n = Send(p, length, flags);
        if (n < 0) break;
        p += n;
        sent += n;
        length -= n;
        if (ServerShuttingDown()) break;
    }
    return sent;
}

// Sends the text in pieces of at most `width` bytes, each followed by CRLF. For example, 10 bytes
// at width 4 go out as 6, 6 and 4 bytes, for 16 in all. The piece has width+5 bytes, room for
// count plus CR and LF. A failed send returns its own non-positive result, not the total so far.
int CIP_WSThread::SendWrapped(const char* text, int length, int width) {
    if (text == nullptr || width < 1) return -1;
    if (length <= 0) length = static_cast<int>(std::strlen(text));
    std::vector<char> piece(static_cast<std::size_t>(width) + 5);
    int total = 0;
    for (int offset = 0; offset < length; offset += width) {
        int count = length - offset < width ? length - offset : width;
        std::memcpy(piece.data(), text + offset, static_cast<std::size_t>(count));
        piece[count] = '\r';
        piece[count + 1] = '\n';
        int n = Send(piece.data(), count + 2, 0);
        if (n <= 0) return n;
        total += n;
    }
    return total;
}

// A positive time-out polls first; a non-zero SelectReadable result returns 0 without receiving.
int CIP_WSThread::Receive(void* buffer, int size, int timeout) {
    if (timeout > 0 && SelectReadable(sock, timeout, 0) != 0) return 0;
    return ReceiveBytes(sock, buffer, size, 0);
}

// A zero-byte receive is tried again while IsConnectionAlive still reports the connection alive.
int CIP_WSThread::ReceiveAll(void* buffer, int size, int timeout) {
    char* p = static_cast<char*>(buffer);
    int received = 0;
    while (size > 0) {
        if (timeout > 0 && SelectReadable(sock, timeout, 0) != 0) break;
        int n = ReceiveBytes(sock, p, size, 0);
        if (n < 0) break;
        if (n == 0) {
            if (!IsConnectionAlive()) break;
            continue;
        }
        p += n;
        received += n;
        size -= n;
        if (ServerShuttingDown()) break;
    }
    return received;
}

// Fills `buffer` with at most size-1 bytes up to and including the first CRLF, always
// NUL-terminated, and returns the count. Bytes after the line end stay unread for the next call.
// For example, size 8 and input "AB\r\nCD" return 4 with "AB\r\n". A longer line is returned cut
// at the buffer's room.
int CIP_WSThread::ReadLine(char* buffer, int size, int timeout) {
    if (buffer == nullptr || size < 1) return 0;
    int total = 0;
    int room = size - 1;
    buffer[0] = '\0';
    while (room > 0) {
        char* at = buffer + total;
        int peeked = PeekLine(at, room, timeout);
        if (peeked < 1) return total;
        // A CR that ended the previous piece and an LF that starts this one
        // are one line end split across two packets.
        if (total > 0 && buffer[total - 1] == '\r' && at[0] == '\n') {
            // Only the LF is consumed. It sits at buffer[total], so the terminator goes one past
            // it.
            if (TakeLine(at, 1) != 1) return total;
            buffer[total + 1] = '\0';
            return total + 1;
        }
        int take = peeked;
        bool lineEnd = false;
        // A CR that is the last byte shown is taken with the piece; the split-end check above then
        // catches its LF in the next round.
        for (int i = 0; i + 1 < peeked; ++i) {
            if (at[i] == '\r' && at[i + 1] == '\n') {
                take = i + 2;
                lineEnd = true;
                break;
            }
        }
        int got = TakeLine(at, take);
        if (got < 1) return total;
        total += got;
        room -= got;
        buffer[total] = '\0';
        // A direct receive may take fewer bytes than asked; then the line end is still unread and
        // the loop goes on.
        if (lineEnd && got == take) return total;
    }
    return total;
}

// Discards input through the next CRLF, one chunk of at most 256 bytes per call. Returns 1 when
// the line end was dropped, 0 when more of the line remains, and -1 when nothing could be read.
// `afterCr` carries a trailing CR into the next call, so a line end split across chunks still
// counts.
int CIP_WSThread::DropThroughLineEnd(bool& afterCr, int timeout) {
    char chunk[256];
    const int peeked = PeekLine(chunk, sizeof chunk, timeout);
    if (peeked < 1) return -1;
    int take = peeked;
    bool lineEnd = false;
    if (afterCr && chunk[0] == '\n') {
        take = 1;
        lineEnd = true;
    }
    for (int i = 0; !lineEnd && i + 1 < peeked; ++i) {
        if (chunk[i] == '\r' && chunk[i + 1] == '\n') {
            take = i + 2;
            lineEnd = true;
        }
    }
    const int got = TakeLine(chunk, take);
    if (got < 1) return -1;
    afterCr = chunk[got - 1] == '\r';
    return lineEnd && got == take ? 1 : 0;
}

// Shows up to `room` bytes without consuming them and returns how many. With read-ahead, one
// receive fills readAhead only when it is empty, and later calls show from it until TakeLine uses
// it up. Without read-ahead, it peeks on the socket. It returns 0 when the poll finds nothing.
int CIP_WSThread::PeekLine(char* at, int room, int timeout) {
    // What was read ahead goes first, whether or not reading ahead is
    // still allowed.
    if (aheadCount == 0) {
        const bool ahead = ReadsAhead();
        // A plain connection read ahead waits in the receive itself, bounded
        // by the socket's time-out, rather than in a poll() before it.
        const bool waitInReceive = ahead && !IsSecured() && WaitInReceive(timeout);
        if (!waitInReceive && timeout > 0 && SelectReadable(sock, timeout, 0) != 0) return 0;
        if (!ahead) return ReceiveBytes(sock, at, room, MSG_PEEK);
        const int got = ReceiveBytes(sock, readAhead, static_cast<int>(sizeof readAhead), 0);
        // A closed or failed receive is passed on, and the buffer stays empty.
        if (got < 1) return got;
        aheadStart = 0;
        aheadCount = got;
    }
    // When room is smaller than what is buffered, the rest stays for later calls.
    const int shown = std::min(room, aheadCount);
    std::memcpy(at, readAhead + aheadStart, static_cast<std::size_t>(shown));
    return shown;
}

// Sets SO_RCVTIMEO to `seconds` as milliseconds, capped at 2'000'000 s; for example, 30 s becomes
// 30000 ms. A non-positive `seconds` restores receiveTimeout. The option is set only when it
// differs from receiveWaitSet. Returns true only for a positive wait that is in place; on false
// the caller polls instead.
bool CIP_WSThread::WaitInReceive(int seconds) {
    constexpr int kLongestWait = 2'000'000;  // seconds: as milliseconds it fits an int32_t
    const int32_t wanted = seconds > 0 ? std::min(seconds, kLongestWait) * 1000 : receiveTimeout;
    if (receiveWaitSet != wanted) {
        if (SetSocketTimeout(sock, SO_RCVTIMEO, wanted) != 0) return false;
        receiveWaitSet = wanted;
    }
    return seconds > 0;
}

// With read-ahead, only the window moves, so `count` must not exceed what PeekLine last showed.
// Without it, the peeked bytes are received for real into `at`.
int CIP_WSThread::TakeLine(char* at, int count) {
    if (aheadCount == 0) return ReceiveBytes(sock, at, count, 0);
    aheadStart += count;
    aheadCount -= count;
    return count;
}

// `host` is either a literal address or a name resolved into hostText. A negative `timeout` means
// a blocking connect with no limit. Otherwise the connect is non-blocking and waits at most
// `timeout` seconds. Every failure after the socket exists closes it again through `fail`.
int CIP_WSThread::Connect(int port, const char* host, int timeout, int family, int type) {
    if (sock >= 0) return Result(WSR_ALREADY_OPEN);
    if (host == nullptr) return Result(WSR_RESOLVE_FAILED);
    SocketAddress parsed;
    if (SocketAddress::Parse(host, 0, parsed)) {
        CopyText(hostText, host);
    } else if (ResolveHost(host, hostText, sizeof hostText) != WSR_OK ||
               !SocketAddress::Parse(hostText, 0, parsed)) {
        return Result(WSR_RESOLVE_FAILED);
    }
    peerAddress = parsed;
    peerAddress.SetPort(static_cast<uint16_t>(port));
    // An IPv6 address needs a socket of its family, whatever was asked.
    if (peerAddress.IsIPv6()) family = AF_INET6;

    sock = socket(family, type | SOCK_CLOEXEC, 0);
    if (sock < 0) {
        sock = NO_SOCKET;
        return Result(WSR_SOCKET_FAILED);
    }
    auto fail = [this](int code) {
        CloseSocket(sock);
        sock = NO_SOCKET;
        return Result(code);
    };
    const bool bounded = timeout >= 0;
    if (bounded && SetNonBlocking(true) != 0) return fail(WSR_CONNECT_FAILED);

    int rc = connect(sock, peerAddress.Raw(), peerAddress.Length());
    if (rc != 0) {
        // An interrupted blocking connect goes on in the background, like a
        // non-blocking one; both end when the socket becomes writable.
        if (errno != EINPROGRESS && errno != EINTR) return fail(WSR_CONNECT_FAILED);
        if (bounded) {
            if (WaitWritable(timeout, 0) != 0) return fail(WSR_CONNECT_TIMEOUT);
        } else {
            pollfd entry{sock, POLLOUT, 0};
            // Retries the unbounded wait after a signal.
            while (poll(&entry, 1, -1) < 0 && errno == EINTR) {
            }
        }
        // Writable also means "failed" on Linux: the pending error tells.
        int pending = 0;
        socklen_t length = sizeof pending;
        if (getsockopt(sock, SOL_SOCKET, SO_ERROR, &pending, &length) != 0 || pending != 0) {
            return fail(WSR_CONNECT_FAILED);
        }
    }
    // The connection is used in blocking mode with its time-outs.
    if (bounded && SetNonBlocking(false) != 0) return fail(WSR_CONNECT_FAILED);
    // Reapplies the stored send time-out to the new socket.
    SetSendTimeout(sendTimeout);
    // A non-zero code from OnConnected closes the socket and is returned.
    int r = OnConnected(sock, host);
    if (r != 0) {
        CloseSocket(sock);
        sock = NO_SOCKET;
    }
    return Result(r);
}

int CIP_WSThread::Disconnect() {
    int code = WSR_OK;
    if (sock >= 0) {
        // A failed shutdown or close yields WSR_FAILED, but the socket and host text are cleared
        // anyway.
        if (shutdownBeforeClose == 1 && ShutdownSocket(sock, SHUTDOWN_BOTH) != 0) code = WSR_FAILED;
        if (CloseSocket(sock) != 0) code = WSR_FAILED;
    }
    sock = NO_SOCKET;
    hostText[0] = '\0';
    return Result(code);
}

// The base session reads one line with no poll before it, discards any input left, and answers
// with a text that has no line end.
void CIP_WSThread::Run() {
    char line[100];
    if (ReadLine(line, sizeof line, 0) > 0) {
        DrainInput();
        Send("Connect Successful ... Now Disconnecting.", -1, 0);
    }
}

void CIP_WSThread::RefuseBusy() {
    char input[256];
    // The refusal is sent only after the client has sent something; sizeof - 1 leaves out the NUL.
    if (Receive(input, sizeof input, 0) > 0) {
        static const char kBusy[] = "Too Many Connections, Please Try Later.";
        SendAll(kBusy, sizeof kBusy - 1, 0);
    }
}

int CIP_WSThread::Result(int code) { return code; }

int CIP_WSThread::SetReceiveTimeout(int milliseconds) {
    if (SetSocketTimeout(sock, SO_RCVTIMEO, milliseconds) != 0) return -1;
    // Recording receiveWaitSet as well lets WaitInReceive skip setting the same value again.
    receiveTimeout = milliseconds;
    receiveWaitSet = milliseconds;
    return 0;
}

int CIP_WSThread::SetSendTimeout(int milliseconds) {
    if (SetSocketTimeout(sock, SO_SNDTIMEO, milliseconds) != 0) return -1;
    sendTimeout = milliseconds;
    return 0;
}

int CIP_WSThread::SetNonBlocking(bool on) {
    nonBlocking = on;
    int flags = fcntl(sock, F_GETFL);
    if (flags < 0) return -1;
    flags = on ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK);
    return fcntl(sock, F_SETFL, flags) == 0 ? 0 : -1;
}

// Converts the wait to milliseconds, rounding microseconds up and capping at INT_MAX. For example,
// 2 s and 1500 µs give 2002 ms. Negative parts count as 0, and zero polls without waiting.
int CIP_WSThread::WaitWritable(int seconds, int microseconds) {
    if (sock < 0) return Result(WSR_FAILED);
    if (seconds < 0) seconds = 0;
    if (microseconds < 0) microseconds = 0;
    long long total = static_cast<long long>(seconds) * 1000 + (microseconds + 999) / 1000;
    int wait = total > 0x7fffffff ? 0x7fffffff : static_cast<int>(total);
    pollfd entry{sock, POLLOUT, 0};
    int n;
    // An interruption restarts the wait; it can only make the wait longer,
    // and it is bounded by the caller's time again.
    while ((n = poll(&entry, 1, wait)) < 0 && errno == EINTR) {
    }
    return Result(n == 1 && (entry.revents & POLLOUT) ? WSR_OK : WSR_FAILED);
}

void CIP_WSThread::DrainInput() {
    char scratch[256];
    while (HasInput(sock)) {
        if (ReceiveBytes(sock, scratch, sizeof scratch, 0) <= 0) break;
    }
}

// The text lives in a per-thread buffer, valid until this thread's next call.
const char* CIP_WSThread::PeerAddressText() {
    thread_local char text[ADDRESS_TEXT_SIZE];
    return peerAddress.Text(text, sizeof text);
}

int CIP_WSThread::ResolveHost(const char* name, char* out, int outSize) {
    return Result(ResolveHostText(name, out, outSize));
}

// Returns 1 for alive and 0 for gone. It polls without waiting, then peeks one byte without
// blocking. A socket that is readable yet yields no byte is taken as closed by the peer. Unknown
// errors count as alive.
int CIP_WSThread::IsConnectionAlive() {
    if (sock < 0) return 0;
    // A TLS session that has ended cannot carry another line, whatever the
    // connection below it still does.
    if (TlsStream* tls = TlsOf(sock); tls != nullptr && tls->Ended()) return 0;
    pollfd entry{sock, POLLIN, 0};
    int ready;
    while ((ready = poll(&entry, 1, 0)) < 0 && errno == EINTR) {
    }
    if (ready == 1 && (entry.revents & POLLNVAL)) return 0;
    if (ready < 0 && (errno == EBADF || errno == ENOTSOCK || errno == ENETDOWN)) return 0;

    // MSG_DONTWAIT probes without touching the socket's blocking mode.
    char probe;
    ssize_t n;
    do {
        n = recv(sock, &probe, 1, MSG_PEEK | MSG_DONTWAIT);
    } while (n < 0 && errno == EINTR);
    if (n < 0) {
        switch (errno) {
            // Nothing is waiting; this counts as gone only if the poll reported the socket
            // readable.
            case EAGAIN:
                n = 0;
                break;
            case EINPROGRESS:
                return 1;
            case ECONNRESET:
            case EFAULT:
            case EINVAL:
            case ENOTSOCK:
            case EBADF:
            case EMSGSIZE:
            case EOPNOTSUPP:
            case EISCONN:
            case ENETDOWN:
            case ENETRESET:
            case ESHUTDOWN:
            case ETIMEDOUT:
            case ENOTCONN:
                return 0;
            default:
                return 1;
        }
    }
    return (ready == 1 && n == 0) ? 0 : 1;
}

namespace {

// Transfer chunk: large enough to run at the machine's speed, small enough
// to keep the progress hooks frequent.
constexpr std::size_t kStreamChunk = 64 * 1024;

// The read-ahead of the file sources; streaming reads bypass it.
constexpr int kFileSourceBuffer = 4096;

}  // namespace

// `count` holds the bytes sent, also after a failure. A zero from ContinueSend stops the transfer
// with WSR_OK. The source is closed on every path once it has opened.
int CIP_WSThread::SendSource(CIP_DataSource& source, int64_t& count) {
    count = 0;
    if (source.Open(OPEN_READ) == -1) return Result(WSR_SOURCE_OPEN_FAILED);
    std::vector<char> chunk(kStreamChunk);
    bool failed = false;
    for (;;) {
        ssize_t got = source.Read(chunk.data(), chunk.size());
        if (got <= 0) break;
        // A short send must not drop the rest of the chunk.
        for (ssize_t sent = 0; sent < got;) {
            int n = Send(chunk.data() + sent, static_cast<int>(got - sent), 0);
            if (n <= 0) {
                failed = true;
                break;
            }
            sent += n;
            count += n;
        }
        if (failed || ContinueSend(count) == 0) break;
    }
    source.Close();
    return Result(failed ? WSR_THREAD_SEND_FAILED : WSR_OK);
}

int CIP_WSThread::SendFile(const char* path, int64_t& count) {
    CIP_FileDataSource source(path, kFileSourceBuffer);
    return SendSource(source, count);
}

// Accepts only OPEN_CREATE and OPEN_APPEND. A receive of 0 ends the transfer with WSR_OK. The
// other outcomes are a time-out, a failed receive, a short write, and a zero from ContinueReceive
// (WSR_STOPPED). The source is closed on every path once it has opened.
int CIP_WSThread::ReceiveToSource(CIP_DataSource& source, int64_t& count, int mode, int timeout) {
    if (mode != OPEN_CREATE && mode != OPEN_APPEND) return Result(WSR_BAD_MODE);
    count = 0;
    if (source.Open(mode) == -1) return Result(WSR_SOURCE_OPEN_FAILED);
    std::vector<char> chunk(kStreamChunk);
    int code = WSR_OK;
    for (;;) {
        if (timeout > 0 && SelectReadable(sock, timeout, 0) != 0) {
            code = WSR_TIMEOUT;
            break;
        }
        // The wait was already done above, so the receive itself does not poll.
        int got = Receive(chunk.data(), static_cast<int>(chunk.size()), 0);
        if (got == 0) break;
        if (got < 0) {
            code = WSR_RECEIVE_FAILED;
            break;
        }
        if (source.Write(chunk.data(), static_cast<std::size_t>(got)) < got) {
            code = WSR_SOURCE_WRITE_FAILED;
            break;
        }
        count += got;
        if (ContinueReceive(count) == 0) {
            code = WSR_STOPPED;
            break;
        }
    }
    source.Close();
    return Result(code);
}

int CIP_WSThread::ReceiveFile(const char* path, int mode, int64_t& count, int timeout) {
    CIP_FileDataSource source(path, kFileSourceBuffer);
    return ReceiveToSource(source, count, mode, timeout);
}

// The base hooks always go on; a return of 0 stops the transfer.
int CIP_WSThread::ContinueReceive(int64_t) { return 1; }

int CIP_WSThread::ContinueSend(int64_t) { return 1; }
