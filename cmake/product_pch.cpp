// Compiles the product libraries' precompiled standard headers (see pp_product_pch).
