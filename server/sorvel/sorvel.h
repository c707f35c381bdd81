// The content-filter core: started at engine start, stopped at the end.
#pragma once

struct LTHD;

void Sorvel_init(LTHD* lthd);
void Sorvel_uninit(LTHD* lthd);
