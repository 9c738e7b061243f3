"""Simulated printer control service: a JSON-RPC 2.0 peer over TCP on loopback or a Unix socket that
speaks the printer side of the host library's protocol, with a control channel for tests."""
