"""The workloads of bench/compare.py: for each case, the vorn side, its NumPy
and PyTorch float32 peers, and the float64 reference they are checked against.
Each case function takes (vorn, torch or None, rng) and returns
(sides: name -> callable, reference, flops or None)."""
import numpy as np

# ---------------------------------------------------------------- float64 references


def gelu64(x):
    return 0.5 * x * (1 + np.tanh(0.7978845608028654 * (x + 0.044715 * x ** 3)))


def layer_norm64(x, gamma, beta, eps=1e-5):  # over axis 0 of [C, S]
    c = x - x.mean(axis=0, keepdims=True)
    return c / np.sqrt((c * c).mean(axis=0, keepdims=True) + eps) * gamma[:, None] + beta[:, None]


def softmax64(x):  # over axis 0
    e = np.exp(x - x.max(axis=0, keepdims=True))
    return e / e.sum(axis=0, keepdims=True)


def f64(a):
    return np.asarray(a, dtype=np.float64)


# ---------------------------------------------------------------- float32 peers


def np_gelu(h):
    # In place where NumPy allows, so that the peer is not slowed by temporaries.
    t = h * h
    t *= h
    t *= 0.044715
    t += h
    t *= 0.7978845608
    np.tanh(t, out=t)
    t += 1
    t *= h
    t *= 0.5
    return t


def np_sigmoid(x):
    t = np.negative(x)
    np.exp(t, out=t)
    t += 1
    np.reciprocal(t, out=t)
    return t


def np_layer_norm(x, g, b, eps=1e-5):  # over axis 0 of [C, S]
    mean = x.mean(axis=0, keepdims=True)
    c = x - mean
    var = np.einsum("ij,ij->j", c, c)[None, :] / x.shape[0]
    c *= 1 / np.sqrt(var + eps)
    c *= g
    c += b
    return c


def np_softmax(x):  # over axis 0, in place
    x -= x.max(axis=0, keepdims=True)
    np.exp(x, out=x)
    x /= x.sum(axis=0, keepdims=True)
    return x


# ---------------------------------------------------------------- cases


def graph_single(vorn, op, c_in, c_out, s, weights=None):
    g = vorn.Graph()
    x = g.add_input("x", [1, c_in, 1, s])
    g.mark_output(g.add_op(op, [x], [1, c_out, 1, s], weights=weights), "y")
    return g.compile()


def case_a(vorn, torch, rng):
    C, H, S = 768, 3072, 512
    x = rng.uniform(-1, 1, (C, S)).astype(np.float16)
    gamma = rng.uniform(0.5, 1.5, C).astype(np.float16)
    beta = rng.uniform(-0.1, 0.1, C).astype(np.float16)
    w1 = rng.uniform(-np.sqrt(3 / C), np.sqrt(3 / C), (C, H)).astype(np.float16)  # IC x OC
    w2 = rng.uniform(-np.sqrt(3 / H), np.sqrt(3 / H), (H, C)).astype(np.float16)
    g = vorn.Graph()
    t = g.add_input("x", [1, C, 1, S])
    ln = g.add_op(vorn.LAYER_NORM, [t], [1, C, 1, S], weights=np.concatenate([gamma, beta]))
    up = g.add_op(vorn.MATMUL, [ln], [1, H, 1, S], weights=w1)
    act = g.add_op(vorn.GELU, [up], [1, H, 1, S])
    down = g.add_op(vorn.MATMUL, [act], [1, C, 1, S], weights=w2)
    g.mark_output(g.add_op(vorn.ADD, [down, t], [1, C, 1, S]), "y")
    cg = g.compile()
    x4 = x.reshape(1, C, 1, S)

    x32, g32, b32 = x.astype(np.float32), gamma.astype(np.float32)[:, None], beta.astype(np.float32)[:, None]
    w1t, w2t = np.ascontiguousarray(w1.T, dtype=np.float32), np.ascontiguousarray(w2.T, dtype=np.float32)

    def numpy_run():
        h = np_gelu(w1t @ np_layer_norm(x32, g32, b32))
        y = w2t @ h
        y += x32
        return y

    sides = {"vorn": lambda: cg(x4), "NumPy": numpy_run}
    if torch:
        f = torch.nn.functional
        xt, w1tt, w2tt = torch.from_numpy(x32), torch.from_numpy(w1t), torch.from_numpy(w2t)
        gt, bt = torch.from_numpy(gamma.astype(np.float32)), torch.from_numpy(beta.astype(np.float32))

        def torch_run():
            with torch.no_grad():
                n = f.layer_norm(xt.t(), (C,), gt, bt, 1e-5).t()
                return torch.addmm(xt, w2tt, f.gelu(w1tt @ n, approximate="tanh"))

        sides["PyTorch"] = torch_run
    ref = f64(w2.T) @ gelu64(f64(w1.T) @ layer_norm64(f64(x), f64(gamma), f64(beta))) + f64(x)
    return sides, ref, None


def case_b(vorn, torch, rng):
    D, S = 64, 512
    q = rng.uniform(-1, 1, (D, S)).astype(np.float16)
    k = (rng.uniform(-1, 1, (D, S)) / np.sqrt(D)).astype(np.float16)  # IC x OC: the keys, scaled
    g = vorn.Graph()
    t = g.add_input("q", [1, D, 1, S])
    sc = g.add_op(vorn.MATMUL, [t], [1, S, 1, S], weights=k)
    g.mark_output(g.add_op(vorn.SOFTMAX, [sc], [1, S, 1, S]), "p")
    cg = g.compile()
    q4 = q.reshape(1, D, 1, S)
    q32, kt32 = q.astype(np.float32), np.ascontiguousarray(k.T, dtype=np.float32)
    sides = {"vorn": lambda: cg(q4), "NumPy": lambda: np_softmax(kt32 @ q32)}
    if torch:
        qt, ktt = torch.from_numpy(q32), torch.from_numpy(kt32)

        def torch_run():
            with torch.no_grad():
                return torch.softmax(ktt @ qt, dim=0)

        sides["PyTorch"] = torch_run
    return sides, softmax64(f64(k.T) @ f64(q)), None


CHAIN = ("GELU", "TANH", "SILU", "SIGMOID", "RELU", "GELU", "TANH", "SILU", "SIGMOID", "RELU")


def case_c(vorn, torch, rng):
    C, S = 1024, 4096
    x = rng.uniform(-3, 3, (C, S)).astype(np.float16)
    g = vorn.Graph()
    t = g.add_input("x", [1, C, 1, S])
    for name in CHAIN:
        t = g.add_op(getattr(vorn, name), [t], [1, C, 1, S])
    g.mark_output(t, "y")
    cg = g.compile()
    x4 = x.reshape(1, C, 1, S)
    x32 = x.astype(np.float32)

    def numpy_run():
        t = x32
        for name in CHAIN:
            if name == "GELU":
                t = np_gelu(t)
            elif name == "TANH":
                t = np.tanh(t)
            elif name == "SIGMOID":
                t = np_sigmoid(t)
            elif name == "SILU":
                t = np_sigmoid(t) * t
            else:
                t = np.maximum(t, 0)
        return t

    sides = {"vorn": lambda: cg(x4), "NumPy": numpy_run}
    if torch:
        f = torch.nn.functional
        ops = {"GELU": lambda v: f.gelu(v, approximate="tanh"), "TANH": torch.tanh, "SILU": f.silu,
               "SIGMOID": torch.sigmoid, "RELU": torch.relu}
        xt = torch.from_numpy(x32)

        def torch_run():
            with torch.no_grad():
                t = xt
                for name in CHAIN:
                    t = ops[name](t)
                return t

        sides["PyTorch"] = torch_run
    ref = f64(x)
    for name in CHAIN:
        ref = {"GELU": gelu64, "TANH": np.tanh, "SILU": lambda v: v / (1 + np.exp(-v)),
               "SIGMOID": lambda v: 1 / (1 + np.exp(-v)), "RELU": lambda v: np.maximum(v, 0)}[name](ref)
    return sides, ref, None


def case_d(vorn, torch, rng):
    M, K, N = 512, 2048, 2048
    a = rng.uniform(-1, 1, (M, K)).astype(np.float16)
    b = rng.uniform(-1, 1, (K, N)).astype(np.float16)
    a32, b32 = a.astype(np.float32), b.astype(np.float32)
    sides = {"vorn": lambda: vorn.matmul(a, b), "NumPy": lambda: a32 @ b32}
    if torch:
        at, bt = torch.from_numpy(a32), torch.from_numpy(b32)
        sides["PyTorch"] = lambda: at @ bt
    return sides, f64(a) @ f64(b), 2.0 * M * K * N


def case_e(oc):
    def case(vorn, torch, rng):
        IC, S = 4096, 16
        x = rng.uniform(-1, 1, (IC, S)).astype(np.float16)
        w = rng.uniform(-np.sqrt(3 / IC), np.sqrt(3 / IC), (IC, oc)).astype(np.float16)  # IC x OC
        cg = graph_single(vorn, vorn.MATMUL, IC, oc, S, weights=w)
        x4 = x.reshape(1, IC, 1, S)
        wt32, x32 = np.ascontiguousarray(w.T, dtype=np.float32), x.astype(np.float32)
        sides = {"vorn": lambda: cg(x4), "NumPy": lambda: wt32 @ x32}
        if torch:
            wtt, xt = torch.from_numpy(wt32), torch.from_numpy(x32)
            sides["PyTorch"] = lambda: wtt @ xt
        x64 = f64(x)
        ref = np.concatenate([f64(w[:, o:o + 1024]).T @ x64 for o in range(0, oc, 1024)])
        return sides, ref, 2.0 * IC * oc * S

    return case


def case_f(vorn, torch, rng):
    C, S = 768, 2048
    x = rng.uniform(-1, 1, (C, S)).astype(np.float16)
    gamma = rng.uniform(0.5, 1.5, C).astype(np.float16)
    beta = rng.uniform(-0.1, 0.1, C).astype(np.float16)
    cg = graph_single(vorn, vorn.LAYER_NORM, C, C, S, weights=np.concatenate([gamma, beta]))
    x4 = x.reshape(1, C, 1, S)
    x32, g32, b32 = x.astype(np.float32), gamma.astype(np.float32), beta.astype(np.float32)
    sides = {"vorn": lambda: cg(x4), "NumPy": lambda: np_layer_norm(x32, g32[:, None], b32[:, None])}
    if torch:
        f = torch.nn.functional
        xt, gt, bt = torch.from_numpy(x32), torch.from_numpy(g32), torch.from_numpy(b32)
        xsc = torch.from_numpy(np.ascontiguousarray(x32.T))

        def torch_cs():
            with torch.no_grad():
                return f.layer_norm(xt.t(), (C,), gt, bt, 1e-5).t()

        def torch_sc():  # its own layout: [S, C], normalised along the contiguous axis
            with torch.no_grad():
                return f.layer_norm(xsc, (C,), gt, bt, 1e-5).t()  # .t() is a view: no copy timed

        sides["PyTorch"] = torch_cs
        sides["PyTorch [S,C]"] = torch_sc
    return sides, layer_norm64(f64(x), f64(gamma), f64(beta)), None


def case_g(vorn, torch, rng):
    C, S = 16, 16
    x = rng.uniform(-3, 3, (C, S)).astype(np.float16)
    op = vorn.compile(vorn.GELU, [1, C, 1, S])
    cg = graph_single(vorn, vorn.GELU, C, C, S)
    x4 = x.reshape(1, C, 1, S)
    x32 = x.astype(np.float32)
    sides = {"vorn": lambda: op.execute(x4, [1, C, 1, S]), "vorn graph": lambda: cg(x4),
             "NumPy": lambda: np_gelu(x32)}
    if torch:
        f = torch.nn.functional
        xt = torch.from_numpy(x32)
        sides["PyTorch"] = lambda: f.gelu(xt, approximate="tanh")
    return sides, gelu64(f64(x)), None


CASES = {
    "a": ("(a) MLP block, S=512 (Graph)", case_a, "faster than the faster peer"),
    "b": ("(b) attention scores 64x512 + softmax", case_b, "faster than the faster peer"),
    "c": ("(c) 10 activations [1,1024,1,4096]", case_c, "faster than the faster peer"),
    "d": ("(d) vorn.matmul 512x2048x2048", case_d, "<= 1.0x NumPy"),
    "e1": ("(e) MATMUL 4096->4096, S=16", case_e(4096), "<= 0.6x NumPy"),
    "e2": ("(e) MATMUL 4096->11008, S=16", case_e(11008), "<= 0.6x NumPy"),
    "f": ("(f) layer norm 768 ch, S=2048", case_f, "<= PyTorch [S,C]"),
    "g": ("(g) GELU [1,16,1,16] per call, Python", case_g, "< 10 us (Python)"),
}
