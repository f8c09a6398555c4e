// Cutting encoded media into the units the viewer server sends: H.264
// access units of an Annex B stream, and raw AAC frames of an ADTS stream.

// Access units of an Annex B stream cut at its delimiters (NAL type 9), each
// with whether it holds an IDR slice (NAL type 5).
export function splitAccessUnits(bytes) {
  const starts = [];
  for (let i = 0; i + 3 < bytes.length; i++)
    if (bytes[i] === 0 && bytes[i + 1] === 0 && bytes[i + 2] === 1 && (bytes[i + 3] & 0x1f) === 9)
      starts.push(i > 0 && bytes[i - 1] === 0 ? i - 1 : i);
  return starts.map((s, k) => {
    const data = bytes.subarray(s, k + 1 < starts.length ? starts[k + 1] : bytes.length);
    let key = false;
    for (let i = 0; i + 3 < data.length; i++)
      if (data[i] === 0 && data[i + 1] === 0 && data[i + 2] === 1 && (data[i + 3] & 0x1f) === 5) key = true;
    return { data, key };
  });
}

// The raw frames of an ADTS stream, headers (7 bytes, 9 with a CRC) removed.
export function splitAdts(bytes) {
  const frames = [];
  for (let i = 0; i + 7 <= bytes.length;) {
    const length = ((bytes[i + 3] & 3) << 11) | (bytes[i + 4] << 3) | (bytes[i + 5] >> 5);
    const header = bytes[i + 1] & 1 ? 7 : 9;
    if (length < header) break;
    frames.push(bytes.subarray(i + header, i + length));
    i += length;
  }
  return frames;
}
