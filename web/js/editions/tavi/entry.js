// The pack of the desktop edition that reaches its hub over WebSocket. Its desktop
// services, identity, enrolment and provisioning belong to that edition; this build
// provides its transport.

import { provide } from '../../core/registry.js';
import { SocketChannel } from '../../transport/socket.js';

provide('transport', (url) => new SocketChannel(url));
