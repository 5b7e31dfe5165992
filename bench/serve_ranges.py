# A small web server for bench/player_check.sh: serves a folder with HTTP range requests (as
# ordinary web servers do, so a player may fetch an index at the end of a file), and prints
# what the test page reports through /report?<text>.
#
#   python3 bench/serve_ranges.py FOLDER PORT
import http.server
import os
import re
import sys
import urllib.parse

folder, port = sys.argv[1], int(sys.argv[2])


class Handler(http.server.SimpleHTTPRequestHandler):
    def __init__(self, *args, **kwargs):
        super().__init__(*args, directory=folder, **kwargs)

    def log_message(self, *args):
        pass

    def do_GET(self):
        if self.path.startswith("/report?"):
            print(urllib.parse.unquote(self.path[len("/report?"):]), flush=True)
            self.send_response(204)
            self.end_headers()
            return
        path = self.translate_path(self.path)
        wanted = self.headers.get("Range")
        if not wanted or not os.path.isfile(path):
            return super().do_GET()
        size = os.path.getsize(path)
        m = re.match(r"bytes=(\d*)-(\d*)", wanted)
        if not m:
            return super().do_GET()
        first = int(m.group(1)) if m.group(1) else size - int(m.group(2))
        last = int(m.group(2)) if m.group(1) and m.group(2) else size - 1
        last = min(last, size - 1)
        self.send_response(206)
        self.send_header("Content-Type", "video/mp4")
        self.send_header("Accept-Ranges", "bytes")
        self.send_header("Content-Range", "bytes %d-%d/%d" % (first, last, size))
        self.send_header("Content-Length", str(last - first + 1))
        self.end_headers()
        with open(path, "rb") as f:
            f.seek(first)
            left = last - first + 1
            while left > 0:
                chunk = f.read(min(left, 1 << 20))
                if not chunk:
                    break
                try:
                    self.wfile.write(chunk)
                except (BrokenPipeError, ConnectionResetError):
                    return
                left -= len(chunk)


http.server.ThreadingHTTPServer(("127.0.0.1", port), Handler).serve_forever()
