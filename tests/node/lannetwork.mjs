// A local-network address of the test's own: a veth pair, in the network
// namespace that scripts/with-own-network.sh gives the test (never the
// machine's own network), with a 10/8 address on one end. The application
// then offers a link for other devices, which a browser opens through an
// address that is not loopback, as a phone on the Wi-Fi would. (A dummy
// interface would do as well, but needs a kernel module that not every
// machine has.)
import { execFileSync } from 'node:child_process';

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
