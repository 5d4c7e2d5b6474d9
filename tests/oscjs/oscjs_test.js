'use strict';
// osc.js (the npm package "osc", the OSC library behind Open Stage Control) as the OSC peer of the
// proxy built on the PortMidi test double, over loopback UDP: it sends every address form of the
// namespace, with MIDI and blob arguments and in bundles, and the MIDI written is checked byte for
// byte in the double's log; it receives the bundles the MIDI input becomes, checked as the exact
// values osc.js decodes.
//
//   PROXY_DOUBLE=build/release/tests/proxy/midi-osc-proxy-double node tests/oscjs/oscjs_test.js
//
// The double is driven through a directory (see tests/support/pm_double.h): "in" is a FIFO of input
// lines (MIDI 90 3C 64 / SYSEX F0 .. F7), "log" has a line per call (WRITE 90 3C 64 / SYSEX ..).

const test = require('node:test');
const assert = require('node:assert/strict');
const { spawn, execFileSync } = require('node:child_process');
const dgram = require('node:dgram');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');

let osc;
try {
    osc = require('osc');
} catch (error) {
    console.error('osc.js is not installed here: scripts/test installs it (npm ci in tests/oscjs)');
    process.exit(1);
}

const PROXY_DOUBLE = process.env.PROXY_DOUBLE || 'midi-osc-proxy-double';
const WAIT_MS = 20000; // generous: only ever waited for, never asserted

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

async function waitUntil(what, condition) {
    const deadline = Date.now() + WAIT_MS;
    for (;;) {
        const value = condition();
        if (value) return value;
        if (Date.now() > deadline) throw new Error('waited in vain for ' + what());
        await sleep(5);
    }
}

function freeUdpPort() {
    return new Promise((resolve, reject) => {
        const socket = dgram.createSocket('udp4');
        socket.on('error', reject);
        socket.bind(0, '0.0.0.0', () => {
            const { port } = socket.address();
            socket.close(() => resolve(port));
        });
    });
}

const hex = (bytes) => Array.from(bytes, (b) => b.toString(16).toUpperCase().padStart(2, '0')).join(' ');

// One run of the proxy on the double, with osc.js bound to the peer's port.
class Bridge {
    async start() {
        this.peerPort = await freeUdpPort();
        this.proxyPort = await freeUdpPort();
        this.dir = fs.mkdtempSync(path.join(os.tmpdir(), 'proxy-oscjs-'));
        execFileSync('mkfifo', [path.join(this.dir, 'in')]);

        this.bundles = [];
        this.messages = []; // outside a bundle: none expected
        this.errors = [];
        this.port = new osc.UDPPort({
            localAddress: '127.0.0.1', localPort: this.peerPort,
            remoteAddress: '127.0.0.1', remotePort: this.proxyPort, metadata: true,
        });
        this.port.on('bundle', (bundle) => this.bundles.push(bundle));
        this.port.on('message', (message, timeTag) => { if (timeTag === undefined) this.messages.push(message); });
        this.port.on('error', (error) => this.errors.push(error));
        const ready = new Promise((resolve) => this.port.once('ready', resolve));
        this.port.open();
        await ready;

        this.output = '';
        this.proxy = spawn(PROXY_DOUBLE, ['127.0.0.1', String(this.peerPort), String(this.proxyPort),
            '--in', '0', '--out', '1'], { env: { ...process.env, MIDI_OSC_PROXY_DOUBLE: this.dir } });
        this.proxy.stdout.on('data', (chunk) => { this.output += chunk; });
        this.proxy.stderr.on('data', (chunk) => { this.output += chunk; });
        this.ended = new Promise((resolve) => this.proxy.on('close', (code, signal) => resolve({ code, signal })));
        await waitUntil(() => '"Proxy is running!" in:\n' + this.output, () => this.output.includes('Proxy is running!\n'));
    }

    async stop() {
        this.proxy.kill('SIGTERM');
        const end = await this.ended;
        this.port.close();
        fs.rmSync(this.dir, { recursive: true, force: true });
        assert.deepEqual(end, { code: 0, signal: null }, this.output);
        assert.doesNotMatch(this.output, /Sanitizer/);
        assert.deepEqual(this.errors, []);
    }

    // What the double wrote to its MIDI output, a line each: "WRITE 90 3C 64", "SYSEX F0 .. F7".
    written() {
        let log = '';
        try {
            log = fs.readFileSync(path.join(this.dir, 'log'), 'utf8');
        } catch (error) {
            if (error.code !== 'ENOENT') throw error;
        }
        return log.split('\n').filter((line) => line.startsWith('WRITE') || line.startsWith('SYSEX'));
    }

    // Input lines for the double's MIDI input.
    feed(...lines) {
        fs.writeFileSync(path.join(this.dir, 'in'), lines.map((line) => line + '\n').join(''));
    }
}

const int = (value) => ({ type: 'i', value });
const float = (value) => ({ type: 'f', value });
const midi = (...bytes) => ({ type: 'm', value: new Uint8Array(bytes) });
const blob = (bytes) => ({ type: 'b', value: new Uint8Array(bytes) });
const counting = (n, first = 0) => Array.from({ length: n }, (_, i) => (first + i) & 0x7f);
const immediately = { raw: [0, 1] };

// Every address form, each with the MIDI the double must log for it.
const ADDRESS_FORMS = [
    ['/midi m', { address: '/midi', args: [midi(0x90, 0x3c, 0x64, 0)] }, ['WRITE 90 3C 64']],
    ['/midi1 m', { address: '/midi1', args: [midi(0xb0, 0x07, 0x64, 0)] }, ['WRITE B0 07 64']],
    ['/midi2 m', { address: '/midi2', args: [midi(0xe0, 0x00, 0x40, 0)] }, ['WRITE E0 00 40']],
    ['/midi3 m', { address: '/midi3', args: [midi(0xc5, 0x11, 0x00, 0)] }, ['WRITE C5 11 00']],
    ['/midi4 m', { address: '/midi4', args: [midi(0x80, 0x3c, 0x00, 0)] }, ['WRITE 80 3C 00']],
    ['/midi b, one SysEx', { address: '/midi', args: [blob([0xf0, 0x7e, 0x7f, 0x06, 0x01, 0xf7])] },
        ['SYSEX F0 7E 7F 06 01 F7']],
    ['/1/note ii', { address: '/1/note', args: [int(60), int(100)] }, ['WRITE 90 3C 64']],
    ['/1/note i, velocity left out', { address: '/1/note', args: [int(60)] }, ['WRITE 90 3C 7F']],
    ['/2/note ff, scaled', { address: '/2/note', args: [float(0.5), float(1.0)] }, ['WRITE 91 3F 7F']],
    ['/4/polypressure if', { address: '/4/polypressure', args: [int(60), float(0.5)] }, ['WRITE A3 3C 3F']],
    ['/16/cc ii, clamped', { address: '/16/cc', args: [int(7), int(300)] }, ['WRITE BF 07 7F']],
    ['/3/programchange i', { address: '/3/programchange', args: [int(5)] }, ['WRITE C2 05 00']],
    ['/3/aftertouch i', { address: '/3/aftertouch', args: [int(90)] }, ['WRITE D2 5A 00']],
    ['/1/pitchbend f -1', { address: '/1/pitchbend', args: [float(-1.0)] }, ['WRITE E0 01 00']],
    ['/1/pitchbend i 8191', { address: '/1/pitchbend', args: [int(8191)] }, ['WRITE E0 7F 7F']],
    ['/mcmpp/key f', { address: '/mcmpp/key/60/1', args: [float(1.0)] }, ['WRITE 90 3C 7F']],
    ['/mcmpp/polypressure i', { address: '/mcmpp/polypressure/60/2', args: [int(10)] }, ['WRITE A1 3C 0A']],
    ['/mcmpp/cc i', { address: '/mcmpp/cc/7/16', args: [int(100)] }, ['WRITE BF 07 64']],
    ['/mcmpp/programchange i', { address: '/mcmpp/programchange/1', args: [int(5)] }, ['WRITE C0 05 00']],
    ['/mcmpp/aftertouch f', { address: '/mcmpp/aftertouch/3', args: [float(0.5)] }, ['WRITE D2 3F 00']],
    ['/mcmpp/pitch i', { address: '/mcmpp/pitch/2', args: [int(0)] }, ['WRITE E1 00 40']],
    ['/*/note, every channel', { address: '/*/note', args: [int(60), int(100)] },
        Array.from({ length: 16 }, (_, ch) => 'WRITE ' + hex([0x90 + ch, 0x3c, 0x64]))],
    ['bundle of a note, a controller, MIDI and a SysEx', {
        timeTag: immediately, packets: [
            { address: '/1/note', args: [int(62), int(1)] },
            { address: '/mcmpp/cc/1/1', args: [int(2)] },
            { address: '/midi', args: [midi(0x82, 0x3e, 0x00, 0)] },
            { address: '/midi', args: [blob([0xf0, 0x01, 0x02, 0xf7])] },
        ],
    }, ['WRITE 90 3E 01', 'WRITE B0 01 02', 'WRITE 82 3E 00', 'SYSEX F0 01 02 F7']],
];

test('every address form osc.js sends is played as the exact MIDI', async (t) => {
    const bridge = new Bridge();
    await bridge.start();
    t.after(() => bridge.stop());
    const expected = [];
    for (const [name, packet, writes] of ADDRESS_FORMS) {
        bridge.port.send(packet);
        expected.push(...writes);
        await waitUntil(() => name + ': ' + JSON.stringify(bridge.written()),
            () => bridge.written().length >= expected.length);
        assert.deepEqual(bridge.written(), expected, name);
    }
});

test('a SysEx in two blobs from osc.js is written once, whole', async (t) => {
    const bridge = new Bridge();
    await bridge.start();
    t.after(() => bridge.stop());
    const head = [0xf0, ...counting(511)];
    const tail = [...counting(487, 11), 0xf7];
    bridge.port.send({ address: '/midi2', args: [blob(head)] });
    await waitUntil(() => 'the first blob in the trace', () => bridge.output.includes('blob with length 512\n'));
    assert.deepEqual(bridge.written(), []);
    bridge.port.send({ address: '/midi2', args: [blob(tail)] });
    await waitUntil(() => 'the SysEx written', () => bridge.written().length === 1);
    assert.deepEqual(bridge.written(), ['SYSEX ' + hex([...head, ...tail])]);
});

test('osc.js receives MIDI input as bundles of /midi1 MIDI arguments, in order', async (t) => {
    const bridge = new Bridge();
    await bridge.start();
    t.after(() => bridge.stop());
    const sent = Array.from({ length: 20 }, (_, n) => [0x90 + (n % 16), n, 0x40 + n]);
    bridge.feed(...sent.map((bytes) => 'MIDI ' + hex(bytes)));
    const count = () => bridge.bundles.reduce((sum, bundle) => sum + bundle.packets.length, 0);
    await waitUntil(() => count() + ' of 20 messages', () => count() >= 20);
    const received = [];
    for (const bundle of bridge.bundles) {
        assert.deepEqual(bundle.timeTag.raw, [0, 0]);
        assert.ok(bundle.packets.length >= 1 && bundle.packets.length <= 8, bundle.packets.length);
        for (const message of bundle.packets) {
            assert.equal(message.address, '/midi1');
            assert.equal(message.args.length, 1);
            assert.equal(message.args[0].type, 'm');
            received.push(Array.from(message.args[0].value));
        }
    }
    assert.deepEqual(received, sent.map((bytes) => [...bytes, 0]));
    assert.deepEqual(bridge.messages, []);
});

test('osc.js receives a SysEx as bundles of 512-byte blobs that join up to it', async (t) => {
    const bridge = new Bridge();
    await bridge.start();
    t.after(() => bridge.stop());
    const sysex = [0xf0, ...counting(1098, 5), 0xf7];
    bridge.feed('SYSEX ' + hex(sysex), 'MIDI 90 3C 64');
    await waitUntil(() => bridge.bundles.length + ' of 4 bundles', () => bridge.bundles.length >= 4);
    assert.equal(bridge.bundles.length, 4);
    const blobs = bridge.bundles.slice(0, 3).map((bundle) => {
        assert.deepEqual(bundle.timeTag.raw, [0, 0]);
        assert.equal(bundle.packets.length, 1);
        const [message] = bundle.packets;
        assert.equal(message.address, '/midi1');
        assert.equal(message.args.length, 1);
        assert.equal(message.args[0].type, 'b');
        return Array.from(message.args[0].value);
    });
    assert.deepEqual(blobs.map((b) => b.length), [512, 512, 76]);
    assert.deepEqual(blobs.flat(), sysex);
    // The note read after it comes after it.
    assert.deepEqual(Array.from(bridge.bundles[3].packets[0].args[0].value), [0x90, 0x3c, 0x64, 0]);
});
