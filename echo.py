import http.server
class H(http.server.BaseHTTPRequestHandler):
    protocol_version="HTTP/1.1"
    def do_POST(self):
        n=int(self.headers.get('Content-Length',0)); b=self.rfile.read(n)
        out=("%s %d expect=%s\n"%(self.command,len(b),self.headers.get('Expect'))).encode()
        self.send_response(200); self.send_header("Content-Length",str(len(out))); self.end_headers(); self.wfile.write(out)
    do_PUT=do_POST
http.server.ThreadingHTTPServer(("127.0.0.1",18083),H).serve_forever()
