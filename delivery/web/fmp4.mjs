// Fragmented MP4 for Media Source Extensions: an initialisation segment per
// track (from the H.264 parameter sets or the AAC configuration), then one
// fragment (moof + mdat) per access unit or AAC frame. Pure functions of
// their arguments.
export const Fmp4 = (() => {
  const u16 = (n) => [(n >>> 8) & 255, n & 255];
  const u32 = (n) => [(n >>> 24) & 255, (n >>> 16) & 255, (n >>> 8) & 255, n & 255];
  const u64 = (n) => u32(Math.floor(n / 4294967296)).concat(u32(n % 4294967296));
  const ascii = (text) => Array.from(text, (c) => c.charCodeAt(0));
  const zeros = (n) => new Array(n).fill(0);
  const UNITY = [0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 64, 0, 0, 0];

  function concat(parts) {
    let length = 0;
    for (const p of parts) length += p.length;
    const out = new Uint8Array(length);
    let at = 0;
    for (const p of parts) {
      out.set(p, at);
      at += p.length;
    }
    return out;
  }

  function box(type, ...parts) {
    const body = concat(parts);
    return concat([u32(8 + body.length), ascii(type), body]);
  }

  const fullBox = (type, version, flags, ...parts) => box(type, [version], u32(flags).slice(1), ...parts);

  // The NAL units of an Annex B access unit, without their start codes.
  function nalUnits(data) {
    const units = [];
    let start = -1;
    for (let i = 0; i + 2 < data.length; i++) {
      if (data[i + 2] > 1) { i += 2; continue; }
      if (data[i] !== 0 || data[i + 1] !== 0 || data[i + 2] !== 1) continue;
      if (start >= 0) units.push(trimZeros(data, start, i));
      start = i + 3;
      i += 2;
    }
    if (start >= 0 && start < data.length) units.push(trimZeros(data, start, data.length));
    return units;
  }

  // The zeros before a four-byte start code belong to it, not to the unit.
  function trimZeros(data, start, end) {
    while (end > start && data[end - 1] === 0) end--;
    return data.subarray(start, end);
  }

  // Reads an SPS for the picture size: Exp-Golomb fields after emulation
  // prevention bytes are removed.
  function spsSize(sps) {
    const bytes = [];
    for (let i = 1; i < sps.length; i++) {
      if (i >= 3 && sps[i] === 3 && sps[i - 1] === 0 && sps[i - 2] === 0) continue;
      bytes.push(sps[i]);
    }
    let bit = 0;
    const u = (n) => {
      let v = 0;
      for (let k = 0; k < n; k++, bit++) v = v * 2 + ((bytes[bit >> 3] >> (7 - (bit & 7))) & 1);
      return v;
    };
    const ue = () => {
      let zeros = 0;
      while (u(1) === 0 && zeros < 32) zeros++;
      return Math.pow(2, zeros) - 1 + u(zeros);
    };
    const se = () => {
      const v = ue();
      return v & 1 ? (v + 1) / 2 : -v / 2;
    };
    const profile = u(8);
    u(16); // constraint flags, level
    ue(); // seq_parameter_set_id
    let chroma = 1;
    if ([100, 110, 122, 244, 44, 83, 86, 118, 128, 138, 139, 134, 135].includes(profile)) {
      chroma = ue();
      if (chroma === 3) u(1);
      ue();
      ue();
      u(1);
      if (u(1)) {
        for (let i = 0; i < (chroma === 3 ? 12 : 8); i++) {
          if (!u(1)) continue;
          let lastScale = 8, nextScale = 8;
          for (let j = 0; j < (i < 6 ? 16 : 64); j++) {
            if (nextScale !== 0) nextScale = (lastScale + se() + 256) % 256;
            if (nextScale !== 0) lastScale = nextScale;
          }
        }
      }
    }
    ue(); // log2_max_frame_num_minus4
    const pocType = ue();
    if (pocType === 0) {
      ue();
    } else if (pocType === 1) {
      u(1);
      se();
      se();
      for (let n = ue(); n > 0; n--) se();
    }
    ue(); // max_num_ref_frames
    u(1);
    const widthMbs = ue() + 1, heightMaps = ue() + 1;
    const frameMbsOnly = u(1);
    if (!frameMbsOnly) u(1);
    u(1); // direct_8x8_inference
    let crop = [0, 0, 0, 0];
    if (u(1)) crop = [ue(), ue(), ue(), ue()];
    const cropX = chroma === 0 || chroma === 3 ? 1 : 2;
    const cropY = (chroma === 1 ? 2 : 1) * (2 - frameMbsOnly);
    return {
      width: widthMbs * 16 - (crop[0] + crop[1]) * cropX,
      height: (2 - frameMbsOnly) * heightMaps * 16 - (crop[2] + crop[3]) * cropY,
    };
  }

  function initSegment(handler, timescale, width, height, sampleEntry) {
    const video = handler === "vide";
    const tkhd = fullBox("tkhd", 0, 3, u32(0), u32(0), u32(1), u32(0), u32(0), zeros(8), u16(0), u16(0),
                         u16(video ? 0 : 0x100), u16(0), UNITY, u32(width * 65536), u32(height * 65536));
    const stbl = box("stbl", fullBox("stsd", 0, 0, u32(1), sampleEntry), fullBox("stts", 0, 0, u32(0)),
                     fullBox("stsc", 0, 0, u32(0)), fullBox("stsz", 0, 0, u32(0), u32(0)), fullBox("stco", 0, 0, u32(0)));
    const minf = box("minf", video ? fullBox("vmhd", 0, 1, zeros(8)) : fullBox("smhd", 0, 0, zeros(4)),
                     box("dinf", fullBox("dref", 0, 0, u32(1), fullBox("url ", 0, 1))), stbl);
    const mdia = box("mdia", fullBox("mdhd", 0, 0, u32(0), u32(0), u32(timescale), u32(0), u16(0x55c4), u16(0)),
                     fullBox("hdlr", 0, 0, u32(0), ascii(handler), zeros(12), ascii(video ? "Video" : "Sound"), [0]), minf);
    const mvhd = fullBox("mvhd", 0, 0, u32(0), u32(0), u32(1000), u32(0), u32(0x10000), u16(0x100), zeros(10), UNITY,
                         zeros(24), u32(2));
    const mvex = box("mvex", fullBox("trex", 0, 0, u32(1), u32(1), u32(0), u32(0), u32(0)));
    return concat([box("ftyp", ascii("isom"), u32(512), ascii("isomiso6mp41")),
                   box("moov", mvhd, box("trak", tkhd, mdia), mvex)]);
  }

  // Video track, 90 kHz, from the parameter sets of a key frame.
  function videoInit(spsList, ppsList) {
    const sps = spsList[0];
    const { width, height } = spsSize(sps);
    const sets = (list) => concat(list.map((unit) => concat([u16(unit.length), unit])));
    const avcC = box("avcC", [1, sps[1], sps[2], sps[3], 0xff, 0xe0 | spsList.length], sets(spsList),
                     [ppsList.length], sets(ppsList));
    const entry = box("avc1", zeros(6), u16(1), zeros(16), u16(width), u16(height), u32(0x480000), u32(0x480000),
                      u32(0), u16(1), zeros(32), u16(0x18), u16(0xffff), avcC);
    return { init: initSegment("vide", 90000, width, height, entry), width, height };
  }

  // Audio track at the sample rate, from the AudioSpecificConfig.
  function audioInit(asc, channels, sampleRate) {
    const esds = fullBox("esds", 0, 0, [3, 23 + asc.length], u16(1), [0],
                         [4, 15 + asc.length, 0x40, 0x15, 0, 0, 0], u32(0), u32(0), [5, asc.length], asc, [6, 1, 2]);
    const entry = box("mp4a", zeros(6), u16(1), zeros(8), u16(channels), u16(16), u32(0), u32(sampleRate * 65536), esds);
    return initSegment("soun", sampleRate, 0, 0, entry);
  }

  // One sample: decode time and duration in the track's timescale.
  function fragment(sequence, decodeTime, duration, key, sample) {
    const flags = key ? 0x02000000 : 0x01010000; // depends on no other / is not a sync sample
    const trun = fullBox("trun", 0, 0x701, u32(1), u32(0), u32(duration), u32(sample.length), u32(flags));
    const moof = box("moof", fullBox("mfhd", 0, 0, u32(sequence)),
                     box("traf", fullBox("tfhd", 0, 0x20000, u32(1)), fullBox("tfdt", 1, 0, u64(decodeTime)), trun));
    // The sample's offset from the start of moof: past moof and mdat's header.
    new DataView(moof.buffer).setUint32(moof.length - 16, moof.length + 8);
    return concat([moof, u32(8 + sample.length), ascii("mdat"), sample]);
  }

  // An Annex B access unit as one length-prefixed sample; its parameter sets
  // (which belong in the initialisation segment) and delimiters left out.
  // Written in one go: a picture is tens of kilobytes, 30 times a second, on
  // devices that may be slow.
  function avcSample(units) {
    const kept = units.filter((unit) => ![7, 8, 9].includes(unit[0] & 0x1f));
    let length = 0;
    for (const unit of kept) length += 4 + unit.length;
    const out = new Uint8Array(length);
    const lengths = new DataView(out.buffer);
    let at = 0;
    for (const unit of kept) {
      lengths.setUint32(at, unit.length);
      out.set(unit, at + 4);
      at += 4 + unit.length;
    }
    return out;
  }

  return { nalUnits, spsSize, videoInit, audioInit, fragment, avcSample, concat };
})();
