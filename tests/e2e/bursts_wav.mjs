// A recording for the microphone the page and desktop tests play into.

// 16 kHz mono 16-bit WAV: bursts of a warbling tone, so the microphone
// cleaner keeps it as it would speech.
export function burstsWav(seconds) {
  const rate = 16000;
  const n = seconds * rate;
  const data = Buffer.alloc(n * 2);
  for (let i = 0; i < n; i++) {
    const t = i / rate;
    const on = Math.floor(t / 0.3) % 2 === 0;
    const f = 300 + 200 * Math.sin(2 * Math.PI * 0.7 * t);
    data.writeInt16LE(on ? Math.round(12000 * Math.sin(2 * Math.PI * f * t)) : 0, i * 2);
  }
  const header = Buffer.alloc(44);
  header.write("RIFF", 0);
  header.writeUInt32LE(36 + data.length, 4);
  header.write("WAVEfmt ", 8);
  header.writeUInt32LE(16, 16);
  header.writeUInt16LE(1, 20);
  header.writeUInt16LE(1, 22);
  header.writeUInt32LE(rate, 24);
  header.writeUInt32LE(rate * 2, 28);
  header.writeUInt16LE(2, 32);
  header.writeUInt16LE(16, 34);
  header.write("data", 36);
  header.writeUInt32LE(data.length, 40);
  return Buffer.concat([header, data]);
}
