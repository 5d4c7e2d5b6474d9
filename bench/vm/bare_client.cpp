/*
 * Bridges OSC-style UDP datagrams on loopback and ALSA sequencer events in one thread, with no
 * work between the two beyond repacking bytes. After setup, a single poll loop waits on both
 * descriptors: a note datagram becomes a note-on for the port's subscribers, and a note-on from
 * the source port becomes a datagram to the peer. The loop has no exit, so the function returns
 * only when setup fails, with 1.
 */
#include "bare_client.h"

#include <alsa/asoundlib.h>
#include <arpa/inet.h>
#include <poll.h>

#include <cstring>

#include "udp.h"

namespace cpu_bench {

using bench::udp_socket;

namespace {

// Address and type tags are each null-padded to a multiple of four: 8 bytes plus 4, so the
// arguments start at offset 12.
constexpr uint8_t kNoteDatagramHead[] = {'/', '1', '/', 'n', 'o', 't', 'e', 0, ',', 'i', 'i', 0};

}  // namespace

int run_bare(int peer_port, int local_port, const char* source, const char* dest) {
    snd_seq_t* seq = nullptr;
    if (snd_seq_open(&seq, "default", SND_SEQ_OPEN_DUPLEX, SND_SEQ_NONBLOCK) < 0) return 1;
    // Room for a burst, as PortMidi's input has: a bare client that loses events measures nothing.
    snd_seq_set_client_pool_input(seq, 2000);
    snd_seq_set_input_buffer_size(seq, 1 << 16);
    const int port = snd_seq_create_simple_port(seq, "bare", SND_SEQ_PORT_CAP_WRITE | SND_SEQ_PORT_CAP_READ,
                                                SND_SEQ_PORT_TYPE_APPLICATION);
    snd_seq_addr_t from{}, to{};
    if (snd_seq_parse_address(seq, &from, source) < 0 || snd_seq_parse_address(seq, &to, dest) < 0) return 1;
    snd_seq_connect_from(seq, port, from.client, from.port);
    snd_seq_connect_to(seq, port, to.client, to.port);
    const int udp = udp_socket(static_cast<uint16_t>(local_port));
    // The proxy's socket buffer: a stall of the emulated VM must not drop datagrams at the bare
    // client's socket alone.
    const int receive_buffer = 4 << 20;
    setsockopt(udp, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
    sockaddr_in peer{};
    peer.sin_family = AF_INET;
    peer.sin_port = htons(static_cast<uint16_t>(peer_port));
    peer.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    pollfd fds[2] = {{udp, POLLIN, 0}, {}};
    snd_seq_poll_descriptors(seq, &fds[1], 1, POLLIN);
    uint8_t datagram[64];
    for (;;) {
        if (poll(fds, 2, -1) < 0) continue;
        if (fds[0].revents != 0) {
            const ssize_t n = recv(udp, datagram, sizeof datagram, MSG_DONTWAIT);
            // 12 head bytes plus two 4-byte big-endian integers make 20. A failed recv gives -1
            // and is skipped here too.
            if (n == 20 && std::memcmp(datagram, kNoteDatagramHead, sizeof kNoteDatagramHead) == 0) {
                snd_seq_event_t ev{};
                snd_seq_ev_set_source(&ev, port);
                snd_seq_ev_set_subs(&ev);
                snd_seq_ev_set_direct(&ev);
                // Offsets 15 and 19 are the low bytes of the integers at 12 and 16; the higher
                // bytes are ignored.
                snd_seq_ev_set_noteon(&ev, 0, datagram[15], datagram[19]);
                snd_seq_event_output_direct(seq, &ev);
            }
        }
        if (fds[1].revents != 0) {
            snd_seq_event_t* ev = nullptr;
            // Drain fully: events already moved into the library's buffer would not wake poll
            // again. Non-blocking mode ends the loop with an error once nothing is left.
            while (snd_seq_event_input(seq, &ev) >= 0 && ev != nullptr) {
                if (ev->type != SND_SEQ_EVENT_NOTEON) continue;
                // The proxy's datagram for one note: a bundle of one /midi1 ,m message.
                uint8_t out[48] = {'#', 'b', 'u', 'n', 'd', 'l', 'e', 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 16,
                                   '/', 'm', 'i', 'd', 'i', '1', 0, 0, ',', 'm', 0, 0};
                out[32] = 0x90;
                out[33] = ev->data.note.note;
                out[34] = ev->data.note.velocity;
                // 36 bytes: 16 of bundle header, 4 of size, then the 16-byte message that size
                // announces.
                sendto(udp, out, 36, 0, reinterpret_cast<sockaddr*>(&peer), sizeof peer);
            }
        }
    }
}

}  // namespace cpu_bench
