"""The authentication methods of the simulated printer, and the gate that refuses other methods
until the configured authentication has passed."""

from .protocol import AUTH_FAILED, NOT_AUTHENTICATED, _error

class Authentication:
    """Handshake, access tokens and relay packets of one connection."""

    def _gate(self, method):
        mode = self.sim.config.auth
        if mode == "packet" and not self.packet_ok and method != "auth_packet":
            return _error(NOT_AUTHENTICATED, "Not authenticated", "auth_packet must come first")
        if mode == "token" and not self.authenticated and method not in ("handshake", "authenticate"):
            return _error(NOT_AUTHENTICATED, "Not authenticated", "authenticate first")
        return None

    def _auth_failed(self, reply, text):
        reply.set_error(_error(AUTH_FAILED, "Authentication failed", text))
        if self.sim.config.close_on_auth_failure:
            reply.after.append(lambda: self.close("authentication failed"))

    def _m_handshake(self, params, reply, raw):
        reply.set_result(self.sim.handshake_result(self))

    def _m_authenticate(self, params, reply, raw):
        cfg = self.sim.config
        if cfg.auth == "token" or cfg.auth_configured():
            # The checker learns the printer id this connection reports (the handshake's "iserial"),
            # which a token of the maker's scheme is bound to.
            printer_id = self.sim.handshake_result(self).get("iserial")
            if not cfg.check_token(params["access_token"], {"conn": self.index, "printer_id": printer_id}):
                self._auth_failed(reply, "access token not accepted")
                return
        self.authenticated = True
        reply.set_result(None)

    def _m_auth_packet(self, params, reply, raw):
        cfg = self.sim.config
        packet = {k: params.get(k) for k in ("call_id", "client_code", "printer_id")}
        if cfg.auth == "packet" or cfg.packets_configured():
            # As for tokens, the checker learns the printer id this printer reports.
            printer_id = self.sim.handshake_result(self).get("iserial")
            if not cfg.check_packet(packet, {"conn": self.index, "printer_id": printer_id}):
                self._auth_failed(reply, "relay packet not accepted")
                return
        self.packet_ok = True
        reply.set_result(None)
