// A local-network address of the test's own: a veth pair, in the network
// namespace that scripts/with-own-network.sh gives the test (never the
// machine's own network), with a 10/8 address on one end. The application
// then offers a link for other devices, which a browser opens through an
// address that is not loopback, as a phone on the Wi-Fi would. (A dummy
// interface would do as well, but needs a kernel module that not every
// machine has.)
import { execFileSync, spawn } from 'node:child_process';
import { readlinkSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { waitFor } from './waitfor.mjs';

export const LAN_ADDRESS = '10.77.0.1';

export function addLanAddress() {
  if (process.env.TAVREL_TEST_OWN_NETWORK !== '1')
    throw new Error('needs a network namespace of its own: run it through scripts/with-own-network.sh');
  const ip = (...args) => execFileSync('ip', args, { stdio: ['ignore', 'ignore', 'pipe'] });
  ip('link', 'add', 'lan0', 'type', 'veth', 'peer', 'name', 'lan1');
  ip('addr', 'add', `${LAN_ADDRESS}/24`, 'dev', 'lan0');
  ip('link', 'set', 'lan0', 'up');
  ip('link', 'set', 'lan1', 'up');
  return LAN_ADDRESS;
}

// `count` further addresses of that network (10.77.0.2 and up), after
// addLanAddress: as many other machines of the local network, as far as a
// server here can tell, for connections bound to them.
export function addLanPeers(count) {
  const peers = [];
  for (let i = 0; i < count; i++) {
    const address = `10.77.0.${2 + i}`;
    execFileSync('ip', ['addr', 'add', `${address}/24`, 'dev', 'lan0'], { stdio: ['ignore', 'ignore', 'pipe'] });
    peers.push(address);
  }
  return peers;
}

// A viewer's device on a network of its own: a second network namespace,
// joined to the test's own over a veth pair, so that what the browser there
// receives crosses a link that can be slowed (a rate cap on the computer's
// end, which is what sends the stream) and taken down, as a phone's Wi-Fi
// would be. The namespace lives as long as a holder process that ends with
// this process (its input closes), so a test that dies leaves nothing
// behind. `browserPath` runs Chromium inside it.
export const VIEWER_ADDRESS = '10.77.0.2';

export async function addViewerNetwork(folder) {
  if (process.env.TAVREL_TEST_OWN_NETWORK !== '1')
    throw new Error('needs a network namespace of its own: run it through scripts/with-own-network.sh');
  const run = (command, ...args) => execFileSync(command, args, { stdio: ['ignore', 'ignore', 'pipe'] });
  const ownNamespace = readlinkSync('/proc/self/ns/net');
  const holder = spawn('unshare', ['--net', 'cat'], { stdio: ['pipe', 'ignore', 'ignore'] });
  const namespace = `/proc/${holder.pid}/ns/net`;
  await waitFor(() => {
    try {
      return readlinkSync(namespace) !== ownNamespace;
    } catch {
      return false;
    }
  }, 10000, "the viewer's network namespace");
  const inside = (...args) => run('nsenter', `--net=${namespace}`, ...args);
  run('ip', 'link', 'add', 'lan0', 'type', 'veth', 'peer', 'name', 'lan1');
  run('ip', 'link', 'set', 'lan1', 'netns', String(holder.pid));
  run('ip', 'addr', 'add', `${LAN_ADDRESS}/24`, 'dev', 'lan0');
  run('ip', 'link', 'set', 'lan0', 'up');
  inside('ip', 'link', 'set', 'lo', 'up');
  inside('ip', 'addr', 'add', `${VIEWER_ADDRESS}/24`, 'dev', 'lan1');
  inside('ip', 'link', 'set', 'lan1', 'up');
  const browserPath = path.join(folder, 'chromium-on-viewer-network');
  writeFileSync(browserPath, `#!/bin/sh\nexec nsenter --net=${namespace} /usr/bin/chromium "$@"\n`, { mode: 0o755 });
  return {
    address: LAN_ADDRESS,
    browserPath,
    // What the computer sends to the viewer, at most `kbit` kilobits a
    // second; its queue holds what 200 ms of the rate carries, as a Wi-Fi
    // access point's would hold a little.
    cap: (kbit) => run('tc', 'qdisc', 'replace', 'dev', 'lan0', 'root', 'tbf', 'rate', `${kbit}kbit`, 'burst', '32kb',
                       'latency', '200ms'),
    uncap: () => run('tc', 'qdisc', 'del', 'dev', 'lan0', 'root'),
    down: () => run('ip', 'link', 'set', 'lan0', 'down'),
    up: () => run('ip', 'link', 'set', 'lan0', 'up'),
    close: () => holder.stdin.end(),
  };
}
