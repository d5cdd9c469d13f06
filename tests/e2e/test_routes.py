"""The route table's own answers, seen by an HTTP client on the main and the secure port."""
import http.client
import ssl
import sys

from e2e_support import Headless, tcp_open, wait_for


def request(method, target, headers=None, body=None, port=5000, secure=False):
    if secure:
        context = ssl.create_default_context()
        context.check_hostname = False
        context.verify_mode = ssl.CERT_NONE
        conn = http.client.HTTPSConnection("127.0.0.1", port, context=context, timeout=10)
    else:
        conn = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
    conn.request(method, target, body=body, headers=headers or {})
    response = conn.getresponse()
    data = response.read()
    conn.close()
    return response.status, dict(response.getheaders()), data


def main(executable):
    with Headless(executable, 5000) as server:
        wait_for(lambda: tcp_open(5000) and tcp_open(5003), "the listeners")
        for secure, port in ((False, 5000), (True, 5003)):
            local = {"Host": "127.0.0.1:%d" % port}
            status, headers, body = request("GET", "/connection/endpoints", local, port=port, secure=secure)
            assert status == 200 and body.startswith(b'{"endpoints":') and b'"ok":true' in body, (status, body)
            assert headers["Content-Type"] == "application/json"

            status, headers, body = request("HEAD", "/connection/endpoints", local, port=port, secure=secure)
            assert status == 200 and body == b"" and int(headers["Content-Length"]) > 0

            for target in ("/pair", "/nothing"):
                status, _, body = request("GET", target, {"Host": "example.com"}, port=port, secure=secure)
                assert (status, body) == (403, b""), (target, status, body)
            status, _, body = request("GET", "/", {"Host": "127.0.0.1", "Origin": "http://evil.example"}, port=port,
                                      secure=secure)
            assert (status, body) == (403, b"")

            for target in ("/pair/", "/Pair", "/nothing"):
                status, _, body = request("GET", target, local, port=port, secure=secure)
                assert (status, body) == (404, b""), (target, status)

            status, headers, body = request("POST", "/", local, port=port, secure=secure)
            assert status == 405 and headers["Allow"] == "GET,HEAD", (status, headers)

            status, _, body = request("GET", "/device/status?token=a&token=b", local, port=port, secure=secure)
            assert status == 400 and body == b"Failed to deserialize query string: duplicate field `token`"

            json_headers = dict(local, **{"Content-Type": "application/json"})
            exact = b"{}" + b" " * (16384 - 2)
            status, _, _ = request("POST", "/trackpad/input", json_headers, exact, port=port, secure=secure)
            assert status != 413, "a body of exactly 16384 bytes was refused"
            status, _, body = request("POST", "/trackpad/input", json_headers, exact + b" ", port=port, secure=secure)
            assert status == 413 and body == b"Failed to buffer the request body: length limit exceeded", status

            # "/ws" is added after the gate: a foreign Host is not refused there.
            status, _, _ = request("GET", "/ws", {"Host": "example.com"}, port=port, secure=secure)
            assert status != 403

        status, _, _ = request("POST", "/computer/revoke-self", {"Host": "example.com"}, port=5000)
        assert status == 403, "the main listener has no revoke-self route outside the gate"
        status, _, _ = request("POST", "/computer/revoke-self", {"Host": "example.com"}, port=5003, secure=True)
        assert status != 403, "the secure revoke-self route must not be behind the gate"
        assert server.stop() == 0


if __name__ == "__main__":
    main(sys.argv[1])
