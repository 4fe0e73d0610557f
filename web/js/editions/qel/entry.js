// The pack of the browser front end that the hub serves: WebSocket connections.
// Identity and enrolment belong to that edition and are not part of this build.

import { provide } from '../../core/registry.js';
import { SocketChannel } from '../../transport/socket.js';

provide('transport', (url) => new SocketChannel(url));
